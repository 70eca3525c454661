// SPDX-License-Identifier: Apache-2.0
// SIGHUP through asio's signal_set (a self-pipe inside): the handler that runs at delivery time
// is async-signal-safe, and the reopen runs in the loop.
#include "quonserver/reactor/hang_up_signal.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <utility>

namespace quonserver {

namespace {

// Lives and dies with the reactor's io_context, so a fresh context gets a fresh set.
class HangUpSignal : public boost::asio::io_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  explicit HangUpSignal(boost::asio::io_context& context) : service(context), set_(context) {}

  void route(std::function<void()> onHangUp) {
    if (!added_) {
      set_.add(SIGHUP);
      added_ = true;
    }
    onHangUp_ = std::move(onHangUp);
    if (!waiting_) awaitNext();
  }

 private:
  void awaitNext() {
    waiting_ = true;
    set_.async_wait([this](const boost::system::error_code& ec, int) {
      waiting_ = false;
      if (ec) return;
      awaitNext();
      onHangUp_();
    });
  }
  void shutdown() override {}
  boost::asio::signal_set set_;
  std::function<void()> onHangUp_;
  bool added_ = false;
  bool waiting_ = false;
};

}  // namespace

void ignoreHangUpUntilRouted() {
  struct sigaction current {};
  if (::sigaction(SIGHUP, nullptr, &current) != 0) return;
  if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL)
    std::signal(SIGHUP, SIG_IGN);
}

void installHangUpSignal(Reactor& reactor, std::function<void()> onHangUp) {
  boost::asio::use_service<HangUpSignal>(reactor.context()).route(std::move(onHangUp));
}

}  // namespace quonserver
