// SPDX-License-Identifier: Apache-2.0
// Signals reach the reactor through asio's signal_set (a self-pipe inside), so the
// handler that runs at delivery time is async-signal-safe and the stop runs in the loop.
#include "quonserver/reactor/shutdown.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <functional>
#include <utility>

namespace quonserver {

namespace {

// Lives and dies with the reactor's io_context, so a fresh context gets a fresh set.
class StopSignals : public boost::asio::io_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit StopSignals(boost::asio::io_context& context) : service(context), set_(context) {}

  void add(int signum, boost::system::error_code& ec) { set_.add(signum, ec); }
  void await(std::function<void(int)> onSignal) {
    onSignal_ = std::move(onSignal);
    if (!waiting_) awaitNext();
  }

 private:
  void awaitNext() {
    waiting_ = true;
    set_.async_wait([this](const boost::system::error_code& ec, int signum) {
      waiting_ = false;
      if (ec) return;
      awaitNext();
      onSignal_(signum);
    });
  }
  void shutdown() override {}
  boost::asio::signal_set set_;
  std::function<void(int)> onSignal_;
  bool waiting_ = false;
};

}  // namespace

void abortHandler(Reactor& reactor, int) {
  reactor.callFromThread([&reactor] { reactor.stop(); });
}

void stop(Reactor& reactor) {
  reactor.stop();
}

void stopSoon(Reactor& reactor) {
  reactor.callFromThread([&reactor] {
    if (reactor.running()) reactor.stop();
  });
}

void installStopSignals(Reactor& reactor, std::function<void(int)> onSignal) {
  if (!onSignal) onSignal = [&reactor](int signum) { abortHandler(reactor, signum); };
  auto& signals = boost::asio::use_service<StopSignals>(reactor.context());
  for (int signum : {SIGINT, SIGTERM, SIGABRT}) {
    boost::system::error_code ec;
    signals.add(signum, ec);
    if (ec) break;
  }
  signals.await(std::move(onSignal));
}

}  // namespace quonserver
