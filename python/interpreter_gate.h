// SPDX-License-Identifier: Apache-2.0
// The one way relay threads enter the Python interpreter, and the one way Python threads that
// wait on the relay come back into it. Once the interpreter starts to shut down, nobody gets in
// any more: from then on Python ends a thread that takes the GIL by unwinding it, which C++
// frames cannot survive (a destructor that takes the GIL would abort the process), so a thread
// that would need the GIL waits for the process to end instead.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quonserver::python {

class InterpreterGate {
 public:
  // Runs `call` with the GIL held and returns true; returns false without running it once the
  // gate is closed. A Python exception leaves as std::runtime_error with its description, since
  // Python's exception objects must not outlive the GIL. The caller must not hold the GIL, nor
  // any lock a Python thread may wait on.
  bool enter(const std::function<void()>& call);
  // For a thread that holds the GIL: runs `work` with the GIL released, then takes the GIL back
  // through the gate. Once the gate is closed, only the thread that closed it gets it back;
  // any other never returns from here.
  void released(const std::function<void()>& work);
  // Called at interpreter exit with the GIL held: shuts the gate and waits, with the GIL
  // released, until the threads already on their way in are done.
  void close();

 private:
  // Counts the caller in; false, with nothing counted, when the gate is closed.
  bool admit();
  void leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::thread::id closer_;
  int inside_ = 0;
};

// Blocks the calling thread until the process ends: for a relay thread that may not touch the
// interpreter any more.
[[noreturn]] void waitForProcessEnd();

}  // namespace quonserver::python
