// SPDX-License-Identifier: Apache-2.0
// The status page's two renderings from one set of facts: every fact shown in both, every text
// from outside escaped for HTML and made valid for JSON, and what the records redact (a link's
// user information and query, a proxy's password) redacted here too. The release command a
// held-back job shows is one a shell takes as it is.
#include "quonserver/ops/status_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quonserver::ops {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// 2026-12-15T09:12:03Z
const time::WallTime kNow = time::WallTime(std::chrono::seconds(1797325923));

JobRecord handledJob() {
  return {.id = "7",
          .started = kNow - 65s,
          .statuses = {{"Downloading QUON", kNow - 64s},
                       {"Sending QUON", kNow - 63s},
                       {"Done QUON", kNow - 62s}},
          .bytes = 163840,
          .outcome = JobOutcome::handled,
          .duration = 2410ms};
}

StatusFacts ordinaryFacts() {
  StatusFacts f;
  f.version = "0.1.0";
  f.now = kNow;
  f.started = kNow - 3h - 5min;
  f.push = {.state = "disconnected",
            .since = kNow - 20s,
            .reason = "connection refused",
            .proxy = "http://proxy.example:3128",
            .nextReconnect = kNow + 10s};
  f.worker.state = WorkerState::download;
  f.worker.received = 4096;
  f.workerText = "downloading job \"job-9\": 4096 bytes in 3 s";
  f.workerFor = 3s;
  f.currentJob =
      JobRecord{.id = "\"job-9\"", .started = kNow - 4s, .statuses = {{"Downloading QUON", kNow}}};
  f.device = DeviceState{"stopped", {"media-empty-error", "media-needed"}, "Load paper"};
  f.heldBack = {{.id = "\"job-4\"", .link = "/document/job-4", .since = kNow - 1h, .cutOffs = 3}};
  f.jobs = {handledJob(),
            {.id = "8",
             .started = kNow - 30s,
             .bytes = 12,
             .outcome = JobOutcome::failed,
             .duration = 300ms,
             .error = "printer on fire"}};
  f.records = {{kNow - 30s, "ERROR", "root", "Sender failed on job 8: printer on fire"}};
  return f;
}

TEST(StatusPage, EveryFactIsInTheJsonAndOnThePage) {
  const json s = statusJson(ordinaryFacts());
  EXPECT_EQ(s.at("version"), "0.1.0");
  EXPECT_EQ(s.at("now"), "2026-12-15T09:12:03Z");
  EXPECT_EQ(s.at("uptimeSeconds"), 3 * 3600 + 5 * 60);
  EXPECT_EQ(s.at("push"), json({{"state", "disconnected"},
                                {"since", "2026-12-15T09:11:43Z"},
                                {"reason", "connection refused"},
                                {"proxy", "http://proxy.example:3128"},
                                {"nextReconnect", "2026-12-15T09:12:13Z"}}));
  EXPECT_EQ(s.at("worker").at("state"), "download");
  EXPECT_EQ(s.at("worker").at("job"), "\"job-9\"");
  EXPECT_EQ(s.at("worker").at("step"), "Downloading QUON");
  EXPECT_EQ(s.at("worker").at("bytes"), 4096);
  EXPECT_EQ(s.at("device").at("reasons"), json({"media-empty-error", "media-needed"}));
  EXPECT_EQ(s.at("journal").at("heldBack"), json::array({{{"id", "\"job-4\""},
                                                          {"link", "/document/job-4"},
                                                          {"since", "2026-12-15T08:12:03Z"},
                                                          {"cutOffs", 3},
                                                          {"release", "quonctl release job-4"}}}));
  ASSERT_EQ(s.at("jobs").size(), 2u);
  EXPECT_EQ(s.at("jobs")[0],
            json({{"id", "7"},
                  {"started", "2026-12-15T09:10:58Z"},
                  {"statuses",
                   {{{"status", "Downloading QUON"}, {"at", "2026-12-15T09:10:59Z"}},
                    {{"status", "Sending QUON"}, {"at", "2026-12-15T09:11:00Z"}},
                    {{"status", "Done QUON"}, {"at", "2026-12-15T09:11:01Z"}}}},
                  {"bytes", 163840},
                  {"durationSeconds", 2.41},
                  {"outcome", "handled"},
                  {"error", ""}}));
  EXPECT_EQ(s.at("jobs")[1].at("outcome"), "failed");
  EXPECT_EQ(s.at("jobs")[1].at("error"), "printer on fire");
  EXPECT_EQ(s.at("records")[0].at("level"), "ERROR");

  const std::string page = statusHtml(s, 7);
  for (const char* shown :
       {"<meta http-equiv=\"refresh\" content=\"7\">", "name=\"viewport\"", "quonserver 0.1.0",
        "Up 3 h 5 min", "connection refused", "http://proxy.example:3128",
        "2026-12-15 09:12:13 UTC", "downloading job &quot;job-9&quot;: 4096 bytes in 3 s",
        "media-empty-error, media-needed", "Load paper", "Held-back jobs (1)",
        "<code>quonctl release job-4</code>", "Last jobs (2)", "Done QUON 09:11:01", "163840 bytes",
        "2.41 s", "printer on fire", "Sender failed on job 8", "href=\"/status.json\""})
    EXPECT_THAT(page, HasSubstr(shown));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
}

TEST(StatusPage, AnEmptyRelayStillRendersAPage) {
  StatusFacts f;
  f.now = f.started = kNow;
  f.push.state = "connecting";
  const json s = statusJson(f);
  EXPECT_TRUE(s.at("device").is_null());
  EXPECT_TRUE(s.at("push").at("proxy").is_null());
  EXPECT_TRUE(s.at("worker").at("job").is_null());
  const std::string page = statusHtml(s);
  EXPECT_THAT(page, HasSubstr("Held-back jobs (0)"));
  EXPECT_THAT(page, HasSubstr("None since the start."));
  EXPECT_THAT(page, HasSubstr("none (direct)"));
}

struct HostileCase {
  const char* name;
  std::function<void(StatusFacts&, const std::string&)> place;
  std::string raw;
  std::vector<std::string> neverOnThePage;
  std::vector<std::string> onThePage;
  // A secret or a raw control byte: kept out of the JSON as well (markup there is only text).
  bool neverInTheJson = false;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

void asJobId(StatusFacts& f, const std::string& t) {
  f.jobs = {handledJob()};
  f.jobs[0].id = t;
}
void asJobError(StatusFacts& f, const std::string& t) {
  f.jobs = {handledJob()};
  f.jobs[0].error = t;
}
void asStatus(StatusFacts& f, const std::string& t) {
  f.jobs = {handledJob()};
  f.jobs[0].statuses[0].status = t;
}
void asRecord(StatusFacts& f, const std::string& t) {
  f.records = {{kNow, "WARNING", "root", t}};
}
void asDeviceMessage(StatusFacts& f, const std::string& t) {
  f.device = DeviceState{"stopped", {t}, t};
}
void asPushReason(StatusFacts& f, const std::string& t) {
  f.push.state = "disconnected";
  f.push.reason = t;
}
void asProxy(StatusFacts& f, const std::string& t) {
  f.push.proxy = t;
}
void asHeldBackLink(StatusFacts& f, const std::string& t) {
  f.heldBack = {{.id = "7", .link = t, .since = kNow, .cutOffs = 3}};
}
void asHeldBackId(StatusFacts& f, const std::string& t) {
  f.heldBack = {{.id = json(t).dump(), .link = "/d", .since = kNow, .cutOffs = 3}};
}
void asWorker(StatusFacts& f, const std::string& t) {
  f.workerText = t;
  f.currentJob = JobRecord{.id = t};
}

class HostileText : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileText, IsEscapedOrRedactedInBothRenderings) {
  const HostileCase& c = GetParam();
  StatusFacts f = ordinaryFacts();
  c.place(f, c.raw);
  const json s = statusJson(f);
  std::string dumped;
  ASSERT_NO_THROW(dumped = s.dump()) << "the JSON holds text that is not UTF-8";
  EXPECT_EQ(json::parse(dumped), s);
  const std::string page = statusHtml(s);
  for (const auto& never : c.neverOnThePage) {
    EXPECT_THAT(page, Not(HasSubstr(never)));
    if (c.neverInTheJson) {
      EXPECT_THAT(dumped, Not(HasSubstr(never)));
    }
  }
  for (const auto& shown : c.onThePage) EXPECT_THAT(page, HasSubstr(shown));
}

const std::string kTag = "<script>alert(1)</script>";
const std::string kSignedLink =
    "https://user:pw-s3cret@cdn.example/d/7?X-Amz-Signature=sig-s3cret&Policy=pol-s3cret#f";

INSTANTIATE_TEST_SUITE_P(
    StatusPage, HostileText,
    ::testing::Values(
        HostileCase{"TagInJobId", asJobId, kTag, {"<script"}, {"&lt;script&gt;alert(1)"}},
        HostileCase{"TagInJobError", asJobError, kTag, {"<script"}, {"&lt;script&gt;"}},
        HostileCase{"TagInStatus", asStatus, kTag, {"<script"}, {"&lt;script&gt;"}},
        HostileCase{"TagInRecord", asRecord, kTag, {"<script"}, {"&lt;/script&gt;"}},
        HostileCase{"TagInDevice", asDeviceMessage, kTag, {"<script"}, {"&lt;script&gt;"}},
        HostileCase{"TagInPushReason", asPushReason, kTag, {"<script"}, {"&lt;script&gt;"}},
        HostileCase{"TagInWorker", asWorker, kTag, {"<script"}, {"&lt;script&gt;"}},
        HostileCase{"AttributeBreakOut",
                    asJobError,
                    "\" onmouseover=\"alert(1)' x='",
                    {"\" onmouseover", "' x='"},
                    {"&quot; onmouseover=&quot;alert(1)&#39; x=&#39;"}},
        HostileCase{
            "EntityStaysText", asRecord, "&lt;b&gt; &amp;", {}, {"&amp;lt;b&amp;gt; &amp;amp;"}},
        HostileCase{"TerminalEscapeAndBadUtf8",
                    asRecord,
                    "clear\x1b[2J then \xff\xfe and \r\nFORGED",
                    {"\x1b", "\xff", "\r\n"},
                    {"clear\\x1b[2J then \\xff\\xfe and \\r\\nFORGED"},
                    true},
        HostileCase{"NulInJobId",
                    asJobId,
                    std::string("a\0b", 3),
                    {std::string(1, '\0')},
                    {"a\\x00b"},
                    true},
        HostileCase{"SignedLinkHeldBack",
                    asHeldBackLink,
                    kSignedLink,
                    {"pw-s3cret", "sig-s3cret", "pol-s3cret", "user:"},
                    {"https://cdn.example/d/7"},
                    true},
        HostileCase{"ProxyPassword",
                    asProxy,
                    "http://relay:proxy-s3cret@proxy.example:3128",
                    {"proxy-s3cret", "relay:"},
                    {"http://proxy.example:3128"},
                    true},
        HostileCase{"HeldBackIdForAShell",
                    asHeldBackId,
                    "it's $(rm -rf ~)",
                    {"release it's"},
                    {"quonctl release &#39;it&#39;\\&#39;&#39;s $(rm -rf ~)&#39;"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusPage, ALongTextIsCutOnThePage) {
  StatusFacts f = ordinaryFacts();
  asRecord(f, std::string(100000, 'x'));
  const json s = statusJson(f);
  const std::string message = s.at("records")[0].at("message");
  EXPECT_LT(message.size(), 2200u);
  EXPECT_THAT(message, HasSubstr("bytes cut]"));
}

struct ReleaseCase {
  const char* name;
  const char* idJson;
  const char* command;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) {
  *os << c.name;
}

class ReleaseCommand : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseCommand, NamesTheIdAsTheServiceGaveIt) {
  EXPECT_EQ(releaseCommand(GetParam().idJson), GetParam().command);
}

INSTANTIATE_TEST_SUITE_P(
    StatusPage, ReleaseCommand,
    ::testing::Values(ReleaseCase{"Number", "7", "quonctl release 7"},
                      ReleaseCase{"String", "\"job-4\"", "quonctl release job-4"},
                      ReleaseCase{"Space", "\"a b\"", "quonctl release 'a b'"},
                      ReleaseCase{"Quote", "\"it's\"", "quonctl release 'it'\\''s'"},
                      ReleaseCase{"Empty", "\"\"", "quonctl release '\"\"'"},
                      ReleaseCase{"DigitsAsText", "\"7\"", "quonctl release '\"7\"'"},
                      ReleaseCase{"WordThatIsJson", "\"true\"", "quonctl release '\"true\"'"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quonserver::ops
