// Counting the relay's calls into Python so that interpreter exit can wait for them.
#include "python/interpreter_gate.h"

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace quonserver::python {

bool InterpreterGate::enter(const std::function<void()>& call) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
  }
  // Leaves the count on every path, exceptions included.
  struct Leave {
    InterpreterGate& gate;
    ~Leave() {
      std::lock_guard lock(gate.mutex_);
      if (--gate.inside_ == 0) gate.idle_.notify_all();
    }
  } leave{*this};
  pybind11::gil_scoped_acquire gil;
  try {
    call();
  } catch (pybind11::error_already_set& e) {
    // Python's exception objects must not outlive the GIL: the caller gets the message.
    throw std::runtime_error(e.what());
  }
  return true;
}

void InterpreterGate::close() {
  pybind11::gil_scoped_release released;
  std::unique_lock lock(mutex_);
  closed_ = true;
  idle_.wait(lock, [this] { return inside_ == 0; });
}

bool InterpreterGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace quonserver::python
