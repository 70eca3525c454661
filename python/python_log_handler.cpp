// SPDX-License-Identifier: Apache-2.0
// Relay records as Python LogRecords.
#include "python/python_log_handler.h"

#include <pybind11/pybind11.h>

#include <chrono>

#include "python/python_errors.h"

namespace quonserver::python {

namespace py = pybind11;

void PythonLogHandler::handle(const logging::LogRecord& record) {
  if (record.levelno < level()) return;
  gate_.enter([&] { emit(record); });
}

void PythonLogHandler::emit(const logging::LogRecord& record) {
  try {
    py::module_ pyLogging = py::module_::import("logging");
    py::object logger =
        pyLogging.attr("getLogger")(record.name == "root" ? std::string() : record.name);
    if (!logger.attr("isEnabledFor")(record.levelno).cast<bool>()) return;
    // The message is already substituted: no arguments, so '%' in it stays as it is.
    py::object pyRecord =
        logger.attr("makeRecord")(record.name, record.levelno, record.pathname, record.lineno,
                                  pythonText(record.msg), py::tuple(), py::none(), record.funcName);
    double created = std::chrono::duration<double>(record.created.time_since_epoch()).count();
    pyRecord.attr("created") = created;
    pyRecord.attr("msecs") = static_cast<double>(static_cast<long long>(
        (created - static_cast<double>(static_cast<long long>(created))) * 1000));
    pyRecord.attr("relativeCreated") =
        (created - pyLogging.attr("_startTime").cast<double>()) * 1000;
    pyRecord.attr("thread") = record.thread;
    pyRecord.attr("threadName") = record.threadName;
    pyRecord.attr("process") = record.process;
    if (!record.excText.empty()) pyRecord.attr("exc_text") = pythonText(record.excText);
    logger.attr("handle")(pyRecord);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      // Ctrl-C during start-up, raised by Python's handler as the record entered the
      // interpreter: not a failure of logging. The host saw the signal too and raises it to
      // the caller of start() (StartUpInterrupt); only this record is lost.
      return;
    }
    // A failing handler of the launcher's costs that record, never the relay thread.
    e.discard_as_unraisable("quonserver log record");
  }
}

}  // namespace quonserver::python
