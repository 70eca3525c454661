// SPDX-License-Identifier: Apache-2.0
// `quonctl release` beside a running relay: start() runs in this process against the sandbox, on
// simulated time, with a job whose hand-over the journal says was cut off three times. The job
// stays held back pass after pass until `quonctl` (a child process, on the journal the relay has
// locked and open) releases it; the next pass then hands it over, with the WARNING of a repeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quonserver/app/relay.h"
#include "quonserver/journal/delivery_journal.h"
#include "quonserver/text/sha256.h"
#include "quonserver/time/simulated_time.h"
#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kHeldDocument = "%PDF-1.4\nheld back, then released\n%%EOF\n";

class HandedOver : public Sender {
 public:
  explicit HandedOver(std::vector<std::string>& ids, std::mutex& mutex)
      : ids_(ids), mutex_(mutex) {}
  void processPdf(std::string_view, std::string_view jobId) override {
    std::lock_guard lock(mutex_);
    ids_.emplace_back(jobId);
  }
  void deactivate() override {}

 private:
  std::vector<std::string>& ids_;
  std::mutex& mutex_;
};

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class QuonctlBesideARelay : public ::testing::Test {
 protected:
  QuonctlBesideARelay() {
    relay.state.cacertPath = (h.relayDir() / "conf" / "cacert.pem").string();
    relay.makeSender = [this](const nlohmann::json&) -> std::unique_ptr<Sender> {
      return std::make_unique<HandedOver>(handedOver, mutex);
    };
  }
  ~QuonctlBesideARelay() override {
    if (running.valid()) {
      requestStop(relay, 0);
      running.wait_for(30s);
    }
  }

  std::vector<std::string> handedOverIds() {
    std::lock_guard lock(mutex);
    return handedOver;
  }
  // The worker pauses after a pass, waiting on the relay's clock alone.
  bool pausing() {
    return relay.activity.snapshot().state == ops::WorkerState::pause && time.waiting() == 1;
  }
  ProcessResult quonctl(std::vector<std::string> args) {
    args.push_back("--journal");
    args.push_back(journal.string());
    return runProcess(QUONCTL_BIN, args, {h.relayDir().string(), {}});
  }

  RelayHarness h;
  std::filesystem::path journal = h.relayDir() / "state" / "journal.sqlite";
  std::mutex mutex;
  std::vector<std::string> handedOver;
  time::SimulatedTime time{time::WallTime(1'700'000'000s)};
  Relay relay{time};
  std::future<void> running;
};

TEST_F(QuonctlBesideARelay, AJobReleasedWhileTheRelayRunsIsHandedOverAtItsNextPass) {
  const std::string id = h.submit(kHeldDocument);
  const std::string stored = nlohmann::json(id).dump();
  {
    // What three relays killed inside this hand-over left behind.
    time::SystemTime systemTime;
    journal::DeliveryJournal cutOff(journal, systemTime);
    cutOff.handingOver(stored, h.job(id).at("href").get<std::string>(),
                       text::sha256Hex(kHeldDocument), journal::kCutOffLimit);
  }
  nlohmann::json config = h.defaultConfig();
  config["journal"] = journal.string();
  h.writeConfig(config);
  running = std::async(std::launch::async, [this] {
    quonserver::start(relay, Parms{(h.relayDir() / "conf" / "quonserver.json").string()});
  });
  // The records name the job by its JSON text.
  const std::string heldBack = "Job " + stored + " is not handed over";
  ASSERT_TRUE(eventually(
      [&] { return pausing() && readFile(h.logFile()).find(heldBack) != std::string::npos; }, 30s))
      << readFile(h.logFile());

  // The relay's first INFO record names its version, the one quonctl gives, and its file.
  auto version = runProcess(QUONCTL_BIN, {"version"});
  ASSERT_THAT(version.out, ::testing::StartsWith("quonctl "));
  EXPECT_THAT(readFile(h.logFile()),
              HasSubstr("INFO root quonserver " + version.out.substr(8, version.out.size() - 9) +
                        " starting with the configuration " +
                        (h.relayDir() / "conf" / "quonserver.json").string() + "\n"));

  // Held back it stays: the pass after the pause holds it back again.
  EXPECT_EQ(time.advance(10s), 1u);
  ASSERT_TRUE(eventually(
      [&] { return pausing() && occurrences(readFile(h.logFile()), heldBack) == 2; }, 30s))
      << readFile(h.logFile());
  EXPECT_TRUE(handedOverIds().empty());

  auto jobs = quonctl({"jobs"});
  EXPECT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_THAT(jobs.out, HasSubstr("\n" + id + "  held-back  3 "));

  auto release = quonctl({"release", id});
  ASSERT_EQ(release.status, 0) << release.err;
  EXPECT_THAT(release.out, HasSubstr("Released job " + id));
  EXPECT_THAT(quonctl({"jobs"}).out, HasSubstr("No held-back jobs"));

  // The next pass hands it over, once, saying that the device may get it twice.
  EXPECT_EQ(time.advance(10s), 1u);
  ASSERT_TRUE(eventually([&] { return h.done(id); }, 30s)) << readFile(h.logFile());
  EXPECT_EQ(handedOverIds(), std::vector<std::string>{stored});
  EXPECT_THAT(readFile(h.logFile()),
              HasSubstr("Job " + stored +
                        ": the relay stopped while handing this document over; handing it over "
                        "again, so the device may receive it twice"));
  // The relay still holds its journal: nothing of quonctl's took it away.
  EXPECT_THAT(readFile(h.logFile()), ::testing::Not(HasSubstr("removed or replaced")));
}

}  // namespace
}  // namespace quonserver::testing
