// SPDX-License-Identifier: Apache-2.0
// The status page in a real browser: the real relay and the real sandbox, the relay's push
// channel through a proxy that wants a password, one job delivered and one held back by the
// delivery journal; then tests/browser/status_page_check.mjs drives Debian's chromium through
// the page and submits the next job itself. The screenshot stays in the build tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/system_time.h"
#include "tests/e2e/forward_proxy.h"
#include "tests/e2e/relay_harness.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kChromium = "/usr/bin/chromium";
const ForwardProxy::Credentials kProxyUser{"relay", "proxy-pass-s3cret"};

// The document of `id` as the relay will fetch it, journalled as cut off one time short of the
// limit: the relay's next look at it holds it back.
void journalCutOffs(RelayHarness& h, const std::string& id, const std::string& document) {
  const std::string idJson = json(id).dump();
  time::SystemTime clock;
  journal::DeliveryJournal journal(h.relayDir() / "state" / "journal.sqlite", clock);
  journal.listed({idJson});
  journal.handingOver(idJson, h.job(id).at("href").get<std::string>(), text::sha256Hex(document),
                      journal::kCutOffLimit - 1);
}

TEST(StatusPageInABrowser, ShowsTheDeliveredAndTheHeldBackJobUpdatesItselfAndShowsNoSecret) {
  if (!fs::exists(kChromium))
    GTEST_SKIP() << "chromium is not installed at " << kChromium << " (tools/setup.sh installs it)";
  ASSERT_TRUE(fs::exists(QUON_NODE)) << "node is not installed (tools/setup.sh installs it)";
  ASSERT_TRUE(fs::exists(fs::path(QUON_BROWSER_DIR) / "node_modules" / "puppeteer-core"))
      << "puppeteer-core is missing: run npm ci in " << QUON_BROWSER_DIR
      << " (tools/setup.sh does)";
  ASSERT_TRUE(ForwardProxy::available()) << "tinyproxy is not installed (tools/setup.sh)";

  RelayHarness h({"--secure-websocket"});
  ForwardProxy proxy(h.dir() / "proxy", kProxyUser);
  const std::string heldDocument = "a document the relay was cut off in twice";
  const std::string held = h.submit(heldDocument);
  journalCutOffs(h, held, heldDocument);

  auto config = h.defaultConfig();
  config["metricsListen"] = "127.0.0.1:0";
  h.writeConfig(config);
  h.startRelay({}, {{"https_proxy", proxy.url(kProxyUser)},
                    {"http_proxy", proxy.url(kProxyUser)},
                    {"HTTPS_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt}});
  waitSubscribed(h);
  const std::string listen = listenerAddress(h.logFile());
  const std::string delivered = h.submit("a document delivered before the page is opened");
  ASSERT_TRUE(eventually([&] { return h.done(delivered); }, std::chrono::seconds(30)))
      << readFile(h.logFile());
  // Its one record, as the log shows it.
  EXPECT_THAT(readFile(h.logFile()),
              ::testing::HasSubstr("INFO root Job \"" + delivered + "\": handled, 46 bytes, "));

  const fs::path screenshot = fs::path(QUON_BROWSER_ARTEFACTS) / "status_page.png";
  fs::remove(screenshot);
  const json secrets = {h.endpoints().at("refreshToken"), kProxyUser.password};
  auto run =
      runProcess(QUON_NODE, {(fs::path(QUON_BROWSER_DIR) / "status_page_check.mjs").string()},
                 {.workingDirectory = QUON_BROWSER_DIR,
                  .env = {{"QUON_STATUS_URL", "http://" + listen + "/"},
                          {"QUON_ADMIN_URL", h.endpoints().at("adminUrl")},
                          {"QUON_DELIVERED_JOB", delivered},
                          {"QUON_HELD_JOB", held},
                          {"QUON_SECRETS", secrets.dump()},
                          {"QUON_SCREENSHOT", screenshot.string()},
                          {"CHROMIUM", kChromium.string()},
                          {"http_proxy", std::nullopt},
                          {"https_proxy", std::nullopt}}});
  std::cout << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err << "\nrelay log:\n" << readFile(h.logFile());
  EXPECT_TRUE(fs::exists(screenshot));
  std::cout << "screenshot of the status page: " << screenshot.string() << "\n";
}

}  // namespace
}  // namespace quonserver::testing
