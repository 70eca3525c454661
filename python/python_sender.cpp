// Driving a Python sender from the worker thread.
#include "python/python_sender.h"

#include <pybind11/eval.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "python/json_to_python.h"

namespace quonserver::python {

namespace py = pybind11;

namespace {

// The sender's own thread: it owns the instance and runs one call at a time, reporting each
// outcome through `done` (None, or the exception as Python's last traceback line shows it).
constexpr const char* kSenderThreadSource = R"(
import queue, threading, traceback

class SenderThread:
    def __init__(self, senderClass):
        self._senderClass = senderClass
        self._calls = queue.SimpleQueue()
        threading.Thread(target=self._run, name="Thread-1", daemon=True).start()

    def submit(self, method, argument, done):
        self._calls.put((method, argument, done))

    def _run(self):
        sender = None
        while True:
            method, argument, done = self._calls.get()
            if method is None:
                return
            error = None
            try:
                if method == "__init__":
                    sender = self._senderClass(argument)
                elif method == "processPdf":
                    sender.processPdf(argument)
                else:
                    sender.deactivate()
            except BaseException as e:
                error = "".join(traceback.format_exception_only(type(e), e)).strip()
            del argument
            done(error)
            del done
)";

struct Outcome {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::string> error;
};

// The interpreter is going away: this thread must not touch it again, nor go on working.
[[noreturn]] void waitForProcessEnd() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

PythonSender::PythonSender(InterpreterGate& gate, const py::object& senderClass,
                           const nlohmann::json& port)
    : gate_(gate) {
  bool entered = gate_.enter([&] {
    py::dict scope;
    py::exec(kSenderThreadSource, scope);
    thread_ = std::make_unique<py::object>(scope["SenderThread"](senderClass));
  });
  if (!entered) waitForProcessEnd();
  try {
    call("__init__", [&] { return toPython(port); });
  } catch (...) {
    release();
    throw;
  }
}

PythonSender::~PythonSender() {
  release();
}

void PythonSender::release() {
  gate_.enter([this] {
    if (!thread_) return;
    thread_->attr("submit")(py::none(), py::none(), py::none());
    thread_.reset();
  });
}

void PythonSender::processPdf(std::string_view document, std::string_view /*jobId*/) {
  call("processPdf", [&] { return py::bytes(document.data(), document.size()); });
}

void PythonSender::deactivate() {
  call("deactivate", [] { return py::none(); });
}

void PythonSender::call(const char* method, const std::function<py::object()>& argument) {
  auto outcome = std::make_shared<Outcome>();
  bool entered = gate_.enter([&] {
    py::cpp_function done([outcome](const py::object& error) {
      std::lock_guard lock(outcome->mutex);
      if (!error.is_none()) outcome->error = error.cast<std::string>();
      outcome->done = true;
      outcome->finished.notify_all();
    });
    thread_->attr("submit")(method, argument(), done);
  });
  if (!entered) waitForProcessEnd();
  std::unique_lock lock(outcome->mutex);
  // Never returns when the interpreter exits during the call: its thread is gone then.
  outcome->finished.wait(lock, [&] { return outcome->done; });
  if (outcome->error) throw std::runtime_error(*outcome->error);
}

}  // namespace quonserver::python
