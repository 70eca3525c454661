// SPDX-License-Identifier: Apache-2.0
// Counting the threads on their way into the interpreter so that interpreter exit can wait for
// them, and turning away the ones that come later.
#include "python/interpreter_gate.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <stdexcept>

#include "python/python_errors.h"

namespace quonserver::python {

bool InterpreterGate::admit() {
  std::lock_guard lock(mutex_);
  if (closed_ && std::this_thread::get_id() != closer_) return false;
  ++inside_;
  return true;
}

void InterpreterGate::leave() {
  std::lock_guard lock(mutex_);
  if (--inside_ == 0) idle_.notify_all();
}

bool InterpreterGate::enter(const std::function<void()>& call) {
  if (!admit()) return false;
  // Leaves the count on every path, exceptions included, after the GIL is given back.
  struct Leave {
    InterpreterGate& gate;
    ~Leave() { gate.leave(); }
  } leave{*this};
  pybind11::gil_scoped_acquire gil;
  try {
    call();
  } catch (pybind11::error_already_set& e) {
    throw std::runtime_error(describe(e));
  }
  return true;
}

void InterpreterGate::released(const std::function<void()>& work) {
  // Taken back in a destructor too, when `work` throws: never through PyEval_RestoreThread
  // alone, which unwinds the thread once Python is finalizing.
  struct TakeBack {
    InterpreterGate& gate;
    PyThreadState* state;
    ~TakeBack() {
      if (!gate.admit()) waitForProcessEnd();
      PyEval_RestoreThread(state);
      gate.leave();
    }
  } back{*this, PyEval_SaveThread()};
  work();
}

void InterpreterGate::close() {
  pybind11::gil_scoped_release released;
  std::unique_lock lock(mutex_);
  closed_ = true;
  closer_ = std::this_thread::get_id();
  idle_.wait(lock, [this] { return inside_ == 0; });
}

void waitForProcessEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quonserver::python
