// start() in this process against the real sandbox: the relay runs on a thread of the test,
// the sandbox hands it a job over the push channel and the REST service, the relay is stopped
// and joined, and the test reads what the sandbox recorded and what the sender was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "quonserver/app/relay.h"
#include "tests/e2e/relay_harness.h"

namespace quonserver::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// What the sender was handed, by job id, in order.
struct Deliveries {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> documents;
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex);
    return documents;
  }
};

class MemorySender : public Sender {
 public:
  explicit MemorySender(Deliveries& deliveries) : deliveries_(deliveries) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    std::lock_guard lock(deliveries_.mutex);
    deliveries_.documents.emplace_back(jobId, document);
  }
  void deactivate() override {}

 private:
  Deliveries& deliveries_;
};

std::vector<std::string> statuses(const nlohmann::json& job) {
  std::vector<std::string> out;
  for (const auto& entry : job.at("history")) out.push_back(entry.at("status").get<std::string>());
  return out;
}

class RelayInProcess : public ::testing::Test {
 protected:
  RelayInProcess() {
    nlohmann::json config = h.defaultConfig();
    config["journal"] = (h.relayDir() / "state" / "journal.sqlite").string();
    h.writeConfig(config);
    relay.state.cacertPath = (h.relayDir() / "conf" / "cacert.pem").string();
    relay.makeSender = [this](const nlohmann::json&) -> std::unique_ptr<Sender> {
      return std::make_unique<MemorySender>(deliveries);
    };
  }

  ~RelayInProcess() override {
    if (running.valid()) {
      requestStop(relay, 0);
      running.wait_for(30s);
    }
  }

  void start() {
    running = std::async(std::launch::async, [this] {
      quonserver::start(relay, Parms{(h.relayDir() / "conf" / "quonserver.json").string()});
    });
  }

  RelayHarness h;
  Deliveries deliveries;
  Relay relay;  // destroyed before the sandbox goes
  std::future<void> running;
};

TEST_F(RelayInProcess, DeliversAJobThenStopsAndJoinsItsWorker) {
  start();
  ASSERT_NO_FATAL_FAILURE(waitSubscribed(h));  // events reach it from here on
  const std::string document = "%PDF-1.4\nin-process document\n%%EOF\n";
  const std::string id = h.submit(document);
  ASSERT_TRUE(eventually([&] { return h.done(id); }, 30s));
  // After the job the worker fetches the list once more; a stop inside that request is not
  // waited for, so the join is asserted once it waits for the next event.
  ASSERT_TRUE(eventually(
      [&] { return relay.activity.snapshot().state == ops::WorkerState::waiting; }, 30s));

  requestStop(relay, 0);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "start() did not return";
  running.get();  // rethrows what start() threw, if anything
  EXPECT_FALSE(relay.workerLeftRunning.load()) << "the idle worker was not joined";
  EXPECT_EQ(relay.exitStatus.load(), 0);

  EXPECT_THAT(statuses(h.job(id)), ElementsAre("Downloading QUON", "Sending QUON", "Done QUON"));
  // The sender is given the id as the records show it: a string id quoted.
  EXPECT_THAT(deliveries.all(), ElementsAre(std::make_pair(nlohmann::json(id).dump(), document)));
  // The status line's counters saw the same job.
  EXPECT_EQ(relay.metrics.jobsHandled(), 1u);
  EXPECT_EQ(relay.metrics.documentsHandedOver(), 1u);
}

}  // namespace
}  // namespace quonserver::testing
