// SPDX-License-Identifier: Apache-2.0
// Driving a Python sender from the worker thread.
#include "python/python_sender.h"

#include <pybind11/eval.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "python/json_to_python.h"
#include "python/python_errors.h"
#include "quonserver/text/outside_text.h"

namespace quonserver::python {

namespace py = pybind11;

namespace {

// The sender's own thread: it owns the instance and runs one call at a time, reporting each
// outcome through `done`: None, or the exception as Python's last traceback line shows it.
// Whatever the sender raises, BaseExceptions included, the thread goes on to the next call.
constexpr const char* kSenderThreadSource = R"(
import queue, threading

class SenderThread:
    def __init__(self, senderClass, describe):
        self._senderClass = senderClass
        self._describe = describe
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
                error = self._describe(e)
            del argument
            done(error)
            del done, error
)";

struct Outcome {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<std::string> error;
};

}  // namespace

PythonSender::PythonSender(InterpreterGate& gate, const py::object& senderClass,
                           const nlohmann::json& port)
    : gate_(gate) {
  bool entered = gate_.enter([&] {
    py::dict scope;
    py::exec(kSenderThreadSource, scope);
    thread_ = std::make_unique<py::object>(scope["SenderThread"](senderClass, describer()));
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
    // Runs on the sender's thread and must not raise: that thread would end, and the worker
    // would wait for good.
    py::cpp_function done([outcome](const py::object& error) {
      std::optional<std::string> text;
      // The sender's text reaches a record: bounded and with its control characters shown.
      if (!error.is_none()) text = text::outsideText(utf8Text(error));
      std::lock_guard lock(outcome->mutex);
      outcome->error = std::move(text);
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
