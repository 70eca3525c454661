// SPDX-License-Identifier: Apache-2.0
// The reactor's delayed calls, hand-over, error containment, and the stop paths.
#include "quonserver/reactor/reactor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quonserver/logging/logger_slot.h"
#include "quonserver/reactor/shutdown.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/time/system_time.h"
#include "tests/support/recording_handler.h"

namespace quonserver {
namespace {

using time::Seconds;

// Builds the reactor on simulated time, so each test moves the clock by hand. The logger and the
// clock are declared before the reactor, so they are constructed first and can be handed to its
// constructor.
class ReactorTest : public ::testing::Test {
 protected:
  // Runs the reactor on this thread; `body` runs first inside it and must end with a stop.
  void runWith(Reactor::Callable body) {
    // Queuing the body before run() means it starts only once the loop is going, so a stop()
    // inside it finds a running reactor rather than throwing ReactorNotRunning.
    reactor.callFromThread(std::move(body));
    reactor.run();
  }

  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  time::SimulatedTime time;
  Reactor reactor{logger, time};
};

TEST_F(ReactorTest, DelayedCallsFireInOrderOnlyWhenTheirTimeComes) {
  std::vector<std::string> fired;
  runWith([&] {
    reactor.callLater(Seconds(20), [&] { fired.push_back("20"); });
    reactor.callLater(Seconds(0.5), [&] { fired.push_back("0.5"); });
    reactor.callLater(Seconds(10), [&] { fired.push_back("10"); });
    auto cancelled = reactor.callLater(Seconds(5), [&] { fired.push_back("5"); });
    // The delays were added as 20, 0.5, 10 and 5 but come back in ascending order. The 5 s call is
    // still listed because it has not been cancelled yet.
    EXPECT_EQ(reactor.pendingDelays(), (std::vector<double>{0.5, 5, 10, 20}));
    cancelled.cancel();
    EXPECT_FALSE(cancelled.active());
    // This is 10 ms short of the earliest delay. Each check below sits in a further callFromThread
    // so that the loop gets a round to fire whatever is due before the check runs.
    time.advance(std::chrono::duration<double>(0.49));
    reactor.callFromThread([&] {
      EXPECT_TRUE(fired.empty());
      // 0.49 + 0.01 = 0.5 s, exactly the first delay, so a call falls due when the clock reaches
      // its time, not only after it.
      time.advance(std::chrono::milliseconds(10));
      reactor.callFromThread([&] {
        EXPECT_EQ(fired, std::vector<std::string>{"0.5"});
        // 30 s takes the clock past 10 and 20 s, so both fire in the next round. The cancelled 5 s
        // call does not fire.
        time.advance(std::chrono::seconds(30));
        reactor.callFromThread([&] { reactor.stop(); });
      });
    });
  });
  // The cancelled "5" is absent, and the others came in delay order, not in the order they were
  // added.
  EXPECT_EQ(fired, (std::vector<std::string>{"0.5", "10", "20"}));
}

TEST_F(ReactorTest, ZeroDelayCallsAddedWhileFiringWaitForTheNextRound) {
  int rounds = 0;
  // Each run queues itself again with zero delay until 1000 rounds have run, so new due calls keep
  // appearing while due calls are being fired.
  std::function<void()> again = [&] {
    if (++rounds < 1000) reactor.callLater(Seconds(0), again);
  };
  runWith([&] {
    reactor.callLater(Seconds(0), again);
    // If fireDue chased its own additions, every round would be done before this runs.
    reactor.callFromThread([&] {
      EXPECT_LT(rounds, 1000);
      reactor.stop();
    });
  });
}

// The longest delay a setting may ask (a day) falls due then and not before; one too long for
// the clock to hold waits for good instead of wrapping round to now.
TEST_F(ReactorTest, LongDelaysFallDueWhenTheirTimeComesNeverAtOnce) {
  std::vector<std::string> fired;
  runWith([&] {
    reactor.callLater(Seconds(86400), [&] { fired.push_back("a day"); });
    reactor.callLater(Seconds(1e10), [&] { fired.push_back("1e10"); });
    reactor.callLater(Seconds(1e300), [&] { fired.push_back("1e300"); });
    // The largest pending delay is still reported as huge instead of wrapping to something near
    // zero.
    EXPECT_GT(reactor.pendingDelays().back(), 1e9);
    // One millisecond short of a day, so the day-long call must not fire yet.
    time.advance(std::chrono::seconds(86400) - std::chrono::milliseconds(1));
    reactor.callFromThread([&] {
      EXPECT_TRUE(fired.empty());
      time.advance(std::chrono::milliseconds(1));
      reactor.callFromThread([&] {
        EXPECT_EQ(fired, std::vector<std::string>{"a day"});
        // 24 * 366 * 10 hours is about 3.16e8 s, still far below 1e10 s, so neither of the longer
        // calls may fire.
        time.advance(std::chrono::hours(24 * 366 * 10));
        reactor.callFromThread([&] { reactor.stop(); });
      });
    });
  });
  EXPECT_EQ(fired, std::vector<std::string>{"a day"});
  // Both long calls are still queued after the loop ends.
  EXPECT_EQ(reactor.pendingDelays().size(), 2u);
}

TEST_F(ReactorTest, RejectsNegativeAndNonFiniteDelays) {
  // Negative, NaN and infinite delays each throw before anything is queued, which the empty list
  // below confirms.
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(reactor.callLater(Seconds(bad), [] {}), std::invalid_argument) << bad;
  EXPECT_TRUE(reactor.pendingDelays().empty());
}

TEST_F(ReactorTest, ExceptionInACallbackIsLoggedAndTheLoopGoesOn) {
  testing::RecordLogs logs(*logger);
  bool after = false;
  runWith([&] {
    // Due at 1 s and throwing; the call due at 2 s runs afterwards, which shows the loop survived
    // the exception.
    reactor.callLater(Seconds(1), [] { throw std::runtime_error("missing key 'x'"); });
    reactor.callLater(Seconds(2), [&] {
      after = true;
      reactor.stop();
    });
    // Moving the clock to 3 s inside the body makes both calls due in the next round.
    time.advance(std::chrono::seconds(3));
  });
  EXPECT_TRUE(after);
  auto entries = logs->entries();
  // Exactly one entry, at ERROR, is the logged exception; nothing else is logged.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logging::ERROR);
}

TEST_F(ReactorTest, CallFromThreadRunsOnTheReactorThread) {
  std::thread::id ran;
  std::thread other;
  runWith([&] {
    // The call is queued from a different thread while run() is blocking this one, so it has to be
    // handed over to the reactor thread.
    other = std::thread([&] {
      reactor.callFromThread([&] {
        ran = std::this_thread::get_id();
        EXPECT_TRUE(reactor.isReactorThread());
        reactor.stop();
      });
    });
  });
  // Joined only after run() has returned, because the thread may still be running until its call
  // was queued.
  other.join();
  EXPECT_EQ(ran, std::this_thread::get_id());
}

TEST_F(ReactorTest, StopOutsideARunningReactorThrows) {
  // Both the member stop() and the free quonserver::stop refuse when run() is not active.
  EXPECT_THROW(reactor.stop(), ReactorNotRunning);
  EXPECT_THROW(quonserver::stop(reactor), ReactorNotRunning);
  // Stopping twice within one run: the second stop finds it already stopping.
  runWith([this] {
    reactor.stop();
    EXPECT_THROW(reactor.stop(), ReactorNotRunning);
  });
  EXPECT_FALSE(reactor.running());
}

// On the real clock nobody advances time; run() must wait the 10 ms itself before the call is due.
TEST(ReactorOnSystemTime, FiresWithoutAnyoneMovingTime) {
  logging::LoggerSlot logger{logging::getLogger("quonserver")};
  time::SystemTime time;
  Reactor reactor{logger, time};
  bool fired = false;
  reactor.callFromThread([&] {
    reactor.callLater(Seconds(0.01), [&] {
      fired = true;
      reactor.stop();
    });
  });
  reactor.run();
  EXPECT_TRUE(fired);
}

}  // namespace
}  // namespace quonserver
