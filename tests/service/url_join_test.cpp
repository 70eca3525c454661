// SPDX-License-Identifier: Apache-2.0
// Reference resolution: every row of the resolution table the relay must reproduce.
#include <gtest/gtest.h>

#include "quonserver/service/service_errors.h"
#include "quonserver/service/url_join.h"
#include "tests/support/case_name.h"

namespace quonserver::service {
namespace {

// One row of the resolution table: resolving url against base must yield exactly expected,
// compared as whole strings with no normalisation on the test side.
struct JoinCase {
  // Row label shown in failure output and used to build each test name. It must be unique, since
  // GoogleTest rejects two parameterised tests with the same name.
  int row;
  // Base may lack a scheme or be empty (rows 73 to 76). The table then expects url back unchanged,
  // so a base without a scheme never lends its host or path.
  const char* base;
  // Reference to resolve. The table treats a prefix and colon as a scheme only when the text after
  // the colon is not all digits, e.g. "quon:list" is kept whole but "quon:123" and
  // "localhost:8080" are joined as paths.
  const char* url;
  // Where the http(s) result would still hold "." or ".." segments, this value already has them
  // removed, as the table's note explains.
  const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a failing
// parameter, instead of dumping the struct's bytes.
void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << "row " << c.row << ": urljoin(\"" << c.base << "\", \"" << c.url << "\")";
}

// Where the original left "." or ".." in an http(s) path, the expected value has them removed,
// as they are removed before the request is sent.
const JoinCase kJoinCases[] = {
    {1, "https://host:8443/api/auth", "/describeSystem", "https://host:8443/describeSystem"},
    {2, "https://host:8443/api/auth", "quonJobList", "https://host:8443/api/quonJobList"},
    {3, "https://host:8443/api/auth", "./quonJobList", "https://host:8443/api/quonJobList"},
    {4, "https://host:8443/api/auth", "quonJobList/", "https://host:8443/api/quonJobList/"},
    {5, "https://host:8443/api/auth", "quonJobList?x=1#y",
     "https://host:8443/api/quonJobList?x=1#y"},
    {6, "https://host:8443/api/auth", "../x", "https://host:8443/x"},
    {7, "https://host:8443/api/auth", "../../x", "https://host:8443/x"},           // dots removed
    {8, "https://host:8443/api/auth", "../../../x", "https://host:8443/x"},        // dots removed
    {9, "https://host:8443/api/auth", "/../x", "https://host:8443/x"},             // dots removed
    {10, "https://host:8443/api/auth", "/./x", "https://host:8443/x"},             // dots removed
    {11, "https://host:8443/api/auth", "/a/./b/../c", "https://host:8443/a/c"},    // dots removed
    {12, "https://host:8443/api/auth", "a/../../../../b", "https://host:8443/b"},  // dots removed
    {13, "https://host:8443/api/auth", ".", "https://host:8443/api/"},
    {14, "https://host:8443/api/auth", "..", "https://host:8443/"},
    {15, "https://host:8443/api/auth", "./", "https://host:8443/api/"},
    {16, "https://host:8443/api/auth", "../", "https://host:8443/"},
    {17, "https://host:8443/api/auth", "//other/x", "https://other/x"},
    {18, "https://host:8443/api/auth", "//other", "https://other"},
    {19, "https://host:8443/api/auth", "//other:9/x?y", "https://other:9/x?y"},
    {20, "https://host:8443/api/auth", "https://cdn.example/doc.pdf?x=1",
     "https://cdn.example/doc.pdf?x=1"},
    {21, "https://host:8443/api/auth", "http://cdn.example/doc.pdf", "http://cdn.example/doc.pdf"},
    {22, "https://host:8443/api/auth", "HTTPS://Host2/X", "https://Host2/X"},
    {23, "https://host:8443/api/auth", "ftp://f/x", "ftp://f/x"},
    {24, "https://host:8443/api/auth", "mailto:x@y", "mailto:x@y"},
    {25, "https://host:8443/api/auth", "?q", "https://host:8443/api/auth?q"},
    {26, "https://host:8443/api/auth", "?q=1&r=2", "https://host:8443/api/auth?q=1&r=2"},
    {27, "https://host:8443/api/auth", "?", "https://host:8443/api/auth"},
    {28, "https://host:8443/api/auth", "#f", "https://host:8443/api/auth#f"},
    {29, "https://host:8443/api/auth", "#", "https://host:8443/api/auth"},
    {30, "https://host:8443/api/auth", "", "https://host:8443/api/auth"},
    {31, "https://host:8443/api/auth", "http:relative", "http:relative"},
    {32, "https://host:8443/api/auth", "https:relative", "https://host:8443/api/relative"},
    {33, "https://host:8443/api/auth", "https:/abs", "https://host:8443/abs"},
    {34, "https://host:8443/api/auth", "https:", "https://host:8443/api/auth"},
    {35, "https://host:8443/api/auth", "https://", "https://host:8443/api/auth"},
    {36, "https://host:8443/api/auth", "quon:123", "https://host:8443/api/quon:123"},
    {37, "https://host:8443/api/auth", "quon:list", "quon:list"},
    {38, "https://host:8443/api/auth", "localhost:8080", "https://host:8443/api/localhost:8080"},
    {39, "https://host:8443/api/auth", "localhost:8080/x", "localhost:8080/x"},
    {40, "https://host:8443/api/auth", "//other/x/../y", "https://other/y"},      // dots removed
    {41, "https://host:8443/api/auth", "http://other/a/../b", "http://other/b"},  // dots removed
    {42, "https://host:8443/api/auth", ";p", "https://host:8443/api/;p"},
    {43, "https://host:8443/api/auth", "a//b", "https://host:8443/api/a//b"},
    {44, "https://host:8443/api/auth", " /x", "https://host:8443/api/ /x"},
    {45, "https://host:8443/api/auth", "/", "https://host:8443/"},
    {46, "https://host:8443/api/auth", "//", "https://host:8443/api/auth"},
    {47, "https://host:8443/api/auth", "\\x", "https://host:8443/api/\\x"},
    {48, "https://host:8443/api/auth/", "quonJobList", "https://host:8443/api/auth/quonJobList"},
    {49, "https://host:8443/api/auth/", "/describeSystem", "https://host:8443/describeSystem"},
    {50, "https://host:8443/api/auth/", "../x", "https://host:8443/api/x"},
    {51, "https://host:8443/api/", "quonJobList", "https://host:8443/api/quonJobList"},
    {52, "https://host:8443/api/", "../x", "https://host:8443/x"},
    {53, "https://host:8443/api/", "../../x", "https://host:8443/x"},  // dots removed
    {54, "https://host:8443/api/", "", "https://host:8443/api/"},
    {55, "https://host:8443/api/", "?q", "https://host:8443/api/?q"},
    {56, "https://host:8443/api/", "#f", "https://host:8443/api/#f"},
    {57, "https://host:8443/api/", ".", "https://host:8443/api/"},
    {58, "https://host:8443", "quonJobList", "https://host:8443/quonJobList"},
    {59, "https://host:8443", "/x", "https://host:8443/x"},
    {60, "https://host:8443", "../x", "https://host:8443/x"},  // dots removed
    {61, "https://host:8443", "?q", "https://host:8443?q"},
    {62, "https://host:8443", "#f", "https://host:8443#f"},
    {63, "https://host:8443", "", "https://host:8443"},
    {64, "https://host:8443/api/auth?token=1#frag", "", "https://host:8443/api/auth?token=1#frag"},
    {65, "https://host:8443/api/auth?token=1#frag", "#f", "https://host:8443/api/auth?token=1#f"},
    {66, "https://host:8443/api/auth?token=1#frag", "?q", "https://host:8443/api/auth?q"},
    {67, "https://host:8443/api/auth?token=1#frag", "quonJobList",
     "https://host:8443/api/quonJobList"},
    {68, "https://host:8443/api/auth?token=1#frag", "/x", "https://host:8443/x"},
    {69, "https://host:8443/api/auth;v=1", "quonJobList", "https://host:8443/api/quonJobList"},
    {70, "https://host:8443/api/auth;v=1", "?q", "https://host:8443/api/auth;v=1?q"},
    {71, "https://host:8443/api/auth;v=1", "", "https://host:8443/api/auth;v=1"},
    {72, "https://host:8443/api/auth;v=1", ";x", "https://host:8443/api/;x"},
    {73, "host:8443/api/auth", "/x", "/x"},
    {74, "host:8443/api/auth", "quonJobList", "quonJobList"},
    {75, "host:8443", "quonJobList", "quonJobList"},
    {76, "", "/x", "/x"},
};

// Empty fixture that only fixes the parameter type. Each table row becomes its own test case.
class UrlJoinTable : public ::testing::TestWithParam<JoinCase> {};

TEST_P(UrlJoinTable, ResolvesAsTheTableSays) {
  // Reference into the static table, so the pointers stay valid for the whole test.
  const JoinCase& c = GetParam();
  // The streamed text repeats row, base and url, so a failure names its row even in output that
  // omits the parameter description.
  EXPECT_EQ(urlJoin(c.base, c.url), c.expected)
      << "row " << c.row << ": base '" << c.base << "', url '" << c.url << "'";
}

// Name generator: row 7 runs as AllRows/UrlJoinTable.ResolvesAsTheTableSays/row7. It can therefore
// be filtered by row number, and the row field must not repeat.
INSTANTIATE_TEST_SUITE_P(AllRows, UrlJoinTable, ::testing::ValuesIn(kJoinCases),
                         [](const auto& info) { return "row" + std::to_string(info.param.row); });

// An unbalanced bracket is rejected wherever it appears, whether in the reference or in the base,
// even when the reference itself is harmless.
TEST(UrlJoin, UnbalancedBracketInHostIsRejected) {
  // Network-path reference whose authority opens "[" and never closes it before the path starts.
  EXPECT_THROW(urlJoin("https://host/api/auth", "//[::1/x"), InvalidUrlError);
  // Here the fault is a "]" with no "[" in the base host. The plain relative "x" still fails, so
  // the base is parsed and checked even for a simple join.
  EXPECT_THROW(urlJoin("https://host]/api/auth", "x"), InvalidUrlError);
}

// The message names the URL as a log may show it, whichever of the two is at fault.
TEST(UrlJoin, UnbalancedBracketMessageShowsNoCredentialsOrQuery) {
  // Message is the exact text expected from what(), not a substring.
  struct Case {
    const char* base;
    const char* url;
    const char* message;
  };
  // In the first case the reference is at fault, so "user:PASS@" and "?sig=SIG" are dropped. In
  // the second the base is at fault. In the third the reference has no scheme, so
  // "//u:PASS@h]/x#sig=SIG" is shown as "//h]/x", losing userinfo and fragment.
  for (const Case& c :
       {Case{"https://host/api/auth", "https://user:PASS@[::1/doc?sig=SIG",
             "Invalid IPv6 URL: https://[::1/doc"},
        Case{"https://user:PASS@[::1/auth", "/describeSystem",
             "Invalid IPv6 URL: https://[::1/auth"},
        Case{"https://host/api/auth", "//u:PASS@h]/x#sig=SIG", "Invalid IPv6 URL: //h]/x"}}) {
    // Uses try/catch rather than EXPECT_THROW because the message must be inspected. An exception
    // of another type escapes and GoogleTest reports the test as failed.
    try {
      urlJoin(c.base, c.url);
      // Reached only when nothing was thrown. ADD_FAILURE records the failure but lets the loop go
      // on to the remaining cases.
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const InvalidUrlError& e) {
      // Compares C-string contents. EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Input path and expected result for dot-segment removal on its own, with no base or scheme
// involved.
struct DotCase {
  const char* path;
  const char* expected;
};

void PrintTo(const DotCase& c, std::ostream* os) {
  *os << "\"" << c.path << "\"";
}

// Parameterised only by DotCase, independent of the urlJoin table above.
class RemoveDotSegments : public ::testing::TestWithParam<DotCase> {};

TEST_P(RemoveDotSegments, FollowsTheStandardAlgorithm) {
  // Runs on a bare path. The last two cases pin down that empty input gives empty output and a
  // lone "/" survives.
  EXPECT_EQ(removeDotSegments(GetParam().path), GetParam().expected) << GetParam().path;
}

// The normal and abnormal examples of the URI standard, reduced to their paths.
INSTANTIATE_TEST_SUITE_P(
    Examples, RemoveDotSegments,
    ::testing::Values(DotCase{"/a/b/c/./../../g", "/a/g"}, DotCase{"mid/content=5/../6", "mid/6"},
                      DotCase{"/b/c/.", "/b/c/"}, DotCase{"/b/c/./", "/b/c/"},
                      DotCase{"/b/c/..", "/b/"}, DotCase{"/b/c/../", "/b/"},
                      DotCase{"/b/c/../g", "/b/g"}, DotCase{"/b/c/../..", "/"},
                      DotCase{"/b/c/../../../g", "/g"}, DotCase{"/./g", "/g"},
                      DotCase{"/../g", "/g"}, DotCase{"/b/c/g.", "/b/c/g."},
                      DotCase{"/b/c/.g", "/b/c/.g"}, DotCase{"/b/c/g..", "/b/c/g.."},
                      DotCase{"/b/c/..g", "/b/c/..g"}, DotCase{"/b/g;x=1/../y", "/b/y"},
                      DotCase{"", ""}, DotCase{"/", "/"}),
    [](const auto& info) {
      // The dots are the point of each case: spelled out, since a name cannot hold them.
      std::string spelled;
      // Each "." becomes " dot " and every other character is kept, e.g. "/./g" becomes "/ dot
      // /g".
      for (char c : std::string_view(info.param.path))
        spelled += c == '.' ? " dot " : std::string(1, c);
      // Both the case's position and the spelled text are passed on, and the result becomes the
      // case name. The empty path spells to empty text, leaving the index as the only other input.
      return quonserver::testing::caseName(info.index, spelled);
    });

}  // namespace
}  // namespace quonserver::service
