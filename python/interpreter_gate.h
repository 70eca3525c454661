// The one way relay threads enter the Python interpreter: each call takes the GIL for its own
// length only, and once the interpreter starts to shut down no call gets in any more, so a relay
// thread never touches a finalizing interpreter.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace quonserver::python {

class InterpreterGate {
 public:
  // Runs `call` with the GIL held and returns true; returns false without running it once the
  // gate is closed. The caller must not hold the GIL, nor any lock a Python thread may wait on.
  bool enter(const std::function<void()>& call);
  // Called at interpreter exit with the GIL held: shuts the gate and waits, with the GIL
  // released, until the calls already inside are done.
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  int inside_ = 0;
};

}  // namespace quonserver::python
