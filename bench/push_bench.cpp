// SPDX-License-Identifier: Apache-2.0
// Push channel costs: latency from a server sending an EVENT to quonEvent being set
// (p50/p99 over 1,000 events), and the reactor thread's CPU time while connected and
// idle (QUON_PUSH_IDLE_SECONDS, default 60).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "quonserver/push/push_channel.h"
#include "quonserver/reactor/reactor.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/system_time.h"
#include "tests/support/script_server.h"

namespace {

using quonserver::testing::ScriptServer;

// A connected, subscribed channel on a reactor thread of its own.
class Channel {
 public:
  // The channel connects before the reactor thread starts. The constructor then blocks until the
  // script server has seen at least three messages, so no benchmark starts its timing before the
  // channel is connected and subscribed.
  explicit Channel(ScriptServer& server) {
    module.topic = "http://bench.test/jobs#t";
    channel_ = std::make_shared<quonserver::push::PushChannel>(
        quonserver::push::PushContext{reactor, module.logger, module.cacertPath}, module,
        quonserver::settings::PushSettings{.retryDelayStart = std::chrono::seconds(5),
                                           .retryDelayFactor = 2,
                                           .retryDelayMax = std::chrono::seconds(60)},
        server.url());
    channel_->connect();
    thread_ = std::thread([this] { reactor.run(); });
    ScriptServer::waitUntil([&] { return server.received().size() >= 3; });
  }
  // Stop is queued through callFromThread so it runs on the reactor thread. The join comes before
  // channel_ is reset, so the channel is released only after the reactor has stopped using it.
  ~Channel() {
    reactor.callFromThread([this] { reactor.stop(); });
    thread_.join();
    channel_.reset();
  }
  // Reads the reactor thread's own CPU-time clock; for example, tv_sec 2 and tv_nsec 500000000
  // give 2.5 seconds.
  double reactorCpuSeconds() {
    clockid_t clock;
    pthread_getcpuclockid(thread_.native_handle(), &clock);
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  }

  quonserver::ModuleState module;
  quonserver::time::SystemTime time;
  // Members are built in declaration order, so module and time exist before the reactor takes
  // module.logger and time.
  quonserver::Reactor reactor{module.logger, time};

 private:
  std::shared_ptr<quonserver::push::PushChannel> channel_;
  std::thread thread_;
};

void BM_EventToWakeUp(benchmark::State& state) {
  ScriptServer server({});
  Channel channel(server);
  const std::string event = R"([8,"http://bench.test/jobs#t",{"job":"1"}])";
  std::vector<double> micros;
  for (auto _ : state) {
    // quonEvent is cleared before the timestamp, so the wait below can only end on the event sent
    // in this iteration.
    channel.module.quonEvent.clear();
    auto sent = std::chrono::steady_clock::now();
    server.sendText(event);
    channel.module.quonEvent.wait();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
  }
  // After sorting, with the 1000 iterations registered below, p50 is micros[500] and p99 is
  // micros[990].
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
BENCHMARK(BM_EventToWakeUp)->Iterations(1000)->UseRealTime();

void BM_IdleConnectedCpu(benchmark::State& state) {
  const char* env = std::getenv("QUON_PUSH_IDLE_SECONDS");
  // atof gives 0 for text that is not a number, which makes the idle period zero.
  const double seconds = env ? std::atof(env) : 60;
  ScriptServer server({});
  Channel channel(server);
  for (auto _ : state) {
    double before = channel.reactorCpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Only the reactor thread's CPU time during the sleep is counted, converted from seconds to
    // milliseconds.
    state.counters["reactor_cpu_ms"] = (channel.reactorCpuSeconds() - before) * 1000;
    state.counters["idle_s"] = seconds;
    state.counters["pings_answered"] = static_cast<double>(server.stats().pingsSeen);
  }
}
BENCHMARK(BM_IdleConnectedCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
