// SPDX-License-Identifier: Apache-2.0
// The worker's Sender backed by a Python quonpush2.QUONSender: constructed with the "port"
// value as a Python value, then processPdf(bytes) and deactivate(). The Python calls run on a
// Python daemon thread of their own while the worker waits without the GIL, so a slow sender
// never holds up the relay, and an interpreter that exits while the sender works ends that
// thread as Python ends any daemon thread; the worker then waits for good.
#pragma once

#include <pybind11/pybind11.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "python/interpreter_gate.h"
#include "quonserver/sender/sender.h"

namespace quonserver::python {

class PythonSender : public Sender {
 public:
  // Calls senderClass(port); throws std::runtime_error with the exception's type and message.
  PythonSender(InterpreterGate& gate, const pybind11::object& senderClass,
               const nlohmann::json& port);
  ~PythonSender() override;
  PythonSender(const PythonSender&) = delete;
  PythonSender& operator=(const PythonSender&) = delete;

  // A Python sender takes the document only, as its interface always had it.
  void processPdf(std::string_view document, std::string_view jobId) override;
  void deactivate() override;

 private:
  // Runs one call on the sender's thread and waits for it; `argument` is built under the GIL.
  void call(const char* method, const std::function<pybind11::object()>& argument);
  void release();

  InterpreterGate& gate_;
  // The Python side (thread and sender instance); only touched under the GIL.
  std::unique_ptr<pybind11::object> thread_;
};

}  // namespace quonserver::python
