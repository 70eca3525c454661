// Signals reach the reactor through asio's signal_set (a self-pipe inside), so the
// handler that runs at delivery time is async-signal-safe and the stop runs in the loop.
#include "quonserver/shutdown.h"

#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <csignal>

#include "quonserver/reactor.h"

namespace quonserver {

namespace {

std::atomic<int> recordedStatus{0};

// Lives and dies with the reactor's io_context, so a fresh context gets a fresh set.
class StopSignals : public boost::asio::io_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit StopSignals(boost::asio::io_context& context) : service(context), set_(context) {}

  void add(int signum, boost::system::error_code& ec) { set_.add(signum, ec); }
  void await() {
    if (waiting_) return;
    waiting_ = true;
    set_.async_wait([this](const boost::system::error_code& ec, int signum) {
      waiting_ = false;
      if (ec) return;
      await();
      abortHandler(signum);
    });
  }

 private:
  void shutdown() override {}
  boost::asio::signal_set set_;
  bool waiting_ = false;
};

}  // namespace

void abortHandler(int) {
  reactor.callFromThread([] { reactor.stop(); });
}

void stop() {
  reactor.stop();
}

void requestStop(int exitStatus) {
  int expected = 0;
  if (exitStatus != 0) recordedStatus.compare_exchange_strong(expected, exitStatus);
  reactor.callFromThread([] {
    if (reactor.running()) reactor.stop();
  });
}

int exitStatus() {
  return recordedStatus.load();
}

void installStopSignals() {
  auto& signals = boost::asio::use_service<StopSignals>(reactor.context());
  for (int signum : {SIGINT, SIGTERM, SIGABRT}) {
    boost::system::error_code ec;
    signals.add(signum, ec);
    if (ec) break;
  }
  signals.await();
}

}  // namespace quonserver
