// SPDX-License-Identifier: Apache-2.0
// Throughput and client CPU of ServiceRequester::get against the in-process HTTPS back-end,
// with one kept connection and with a new connection (TCP + TLS handshake) per request.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "quonserver/service/beast_transport.h"
#include "quonserver/service/service_requester.h"
#include "quonserver/state/module_state.h"
#include "quonserver/time/system_time.h"
#include "tools/sandbox/sandbox.h"

namespace {

using quonserver::service::BeastTransport;
using quonserver::service::ServiceRequester;

void getDescribeSystem(benchmark::State& state) {
  const bool reuse = state.range(0) != 0;
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  quonserver::sandbox::Sandbox sandbox;
  sandbox.start();
  quonserver::ModuleState module;
  module.cacertPath = sandbox.caFile().string();
  const auto& o = sandbox.options();
  quonserver::time::SystemTime time;
  ServiceRequester requester(module, sandbox.serverUrl() + "/auth", o.clientId, o.clientSecret,
                             o.refreshToken, std::make_unique<BeastTransport>(time, reuse), time);
  requester.getAccessToken();  // the token request is not what is measured
  for (auto _ : state) {
    auto reply = requester.get("/describeSystem");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["requests/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(reuse ? "connection reused" : "new connection per request");
}

BENCHMARK(getDescribeSystem)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
