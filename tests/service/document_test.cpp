// SPDX-License-Identifier: Apache-2.0
// A document's truth is decided without decoding it whole, yet agrees with the reply decoder
// on every text; a mapped document shows its file's bytes and releases the file with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quonserver/service/document.h"
#include "quonserver/service/reply.h"
#include "quonserver/service/service_errors.h"
#include "tests/support/temp_dir.h"

namespace quonserver::service {
namespace {

using namespace std::string_literals;

struct TruthCase {
  const char* name;
  std::string text;
  bool truth;
};

void PrintTo(const TruthCase& c, std::ostream* os) {
  *os << c.name;
}

// 100000 spaces, longer than what is decoded as a whole, so the long cases test judgment without
// full decoding.
const std::string kLong(100'000, ' ');
const std::string kZeros(5'000, '0');

class DocumentTruth : public ::testing::TestWithParam<TruthCase> {};

// Document and the reply decoder must both reach the expected truth for every text.
TEST_P(DocumentTruth, AgreesWithTheReplyDecoder) {
  const TruthCase& c = GetParam();
  EXPECT_EQ(Document::fromBytes(c.text).truth(), c.truth);
  EXPECT_EQ(Reply::fromBytes(c.text).truth(), c.truth) << "the decoder judges otherwise";
}

// False means an empty body, or an empty array, object or string, zero, false or null, with
// whitespace or a byte-order mark around them; any other text is true, even unparseable or with
// trailing bytes; 1 followed by 5000 zeros after "0." underflows to zero, so false.
INSTANTIATE_TEST_SUITE_P(
    Texts, DocumentTruth,
    ::testing::Values(
        TruthCase{"Empty", "", false}, TruthCase{"Pdf", "%PDF-1.4\0\xff"s, true},
        TruthCase{"EmptyArray", " [ ] ", false}, TruthCase{"EmptyObject", "{}", false},
        TruthCase{"EmptyString", "\"\"", false}, TruthCase{"Zero", "0", false},
        TruthCase{"False", "false", false}, TruthCase{"Null", "\r\nnull\t", false},
        TruthCase{"ByteOrderMark", "\xEF\xBB\xBF[]", false}, TruthCase{"ArrayOfZero", "[0]", true},
        TruthCase{"One", "1", true}, TruthCase{"Blank", " \n ", true},
        TruthCase{"Trailing", "[] x", true},
        // Longer than what is decoded as a whole.
        TruthCase{"LongEmptyArray", "[" + kLong + "]", false},
        TruthCase{"LongEmptyObject", kLong + "{" + kLong + "}" + kLong, false},
        TruthCase{"LongPaddedFalse", kLong + "false" + kLong, false},
        TruthCase{"LongArrayWithZero", "[" + kLong + "0]", true},
        TruthCase{"LongUnclosedArray", "[" + kLong, true}, TruthCase{"LongBlank", kLong, true},
        TruthCase{"LongString", "\"" + kLong + "\"", true},
        TruthCase{"LongZero", "-0." + kZeros + "e+99999", false},
        TruthCase{"LongUnderflow", "0." + kZeros + "1", false},
        TruthCase{"LongSmallNumber", "0.000" + kZeros.substr(0, 200) + "1" + kZeros, true},
        TruthCase{"LongInteger", "1" + kZeros, true},
        TruthCase{"LongLeadingZeros", "00" + kZeros, true},
        TruthCase{"LongBadExponent", "0." + kZeros + "e", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentFile, IsReadThroughItsMappingAndReleasedWithIt) {
  quonserver::testing::TempDir folder;
  // create() gives a file already unlinked from the folder, as the checks below show.
  const DownloadFolder downloads(folder.path());
  FileHandle file = downloads.create();
  const int fd = file.fd();
  const std::string pdf = "%PDF-1.7\0 body"s;
  // Writes at offset 0 through the descriptor, since the file has no name to open.
  ASSERT_EQ(::pwrite(fd, pdf.data(), pdf.size(), 0), static_cast<ssize_t>(pdf.size()));
  // The file is private to the owner and has no name left in the folder.
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  // Only the owner may read or write it, and with no links left it vanishes once closed.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_nlink, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

  // Mappings of the folder's files in this process.
  auto mapped = [&] {
    // /proc/self/maps lists this process's file mappings; an unlinked file still appears under its
    // former path, so counting lines with the folder path counts its mappings.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);) {
      n += line.find(folder.path().string() + "/") != std::string::npos;
    }
    return n;
  };
  {
    // mapFile takes the file handle, the size to show, the digest text and the folder.
    Document doc = Document::mapFile(std::move(file), pdf.size(), "digest", downloads.path());
    EXPECT_EQ(mapped(), 1);
    // The move transfers the mapping: the moved-from document shows no bytes and the count stays
    // at 1.
    Document moved = std::move(doc);
    EXPECT_EQ(moved.bytes(), pdf);
    EXPECT_EQ(doc.bytes(), "");
    EXPECT_EQ(moved.sha256(), "digest");
    EXPECT_TRUE(moved.truth());
  }
  // Leaving the scope unmaps the file.
  EXPECT_EQ(mapped(), 0);
  Document empty = Document::mapFile(downloads.create(), 0, "", downloads.path());
  // A zero-length file gives an empty document, which is false.
  EXPECT_FALSE(empty.truth());
}

TEST(DocumentFile, SweepRemovesOnlyLeftDownloads) {
  quonserver::testing::TempDir folder;
  folder.write(".download-abc123", "left by a killed relay");
  folder.write("journal.sqlite", "kept");
  folder.write("download-kept", "kept");
  // Only names starting ".download-" are removed; "download-kept", without the dot, stays like any
  // other file.
  DownloadFolder(folder.path()).sweep();
  EXPECT_FALSE(std::filesystem::exists(folder / ".download-abc123"));
  EXPECT_TRUE(std::filesystem::exists(folder / "journal.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(folder / "download-kept"));
}

}  // namespace
}  // namespace quonserver::service
