// SPDX-License-Identifier: Apache-2.0
// Python's exceptions as the relay's text, the relay's start-up failures as Python's exceptions.
#include "python/python_errors.h"

#include <pybind11/eval.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "quonserver/journal/journal_error.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/state/configuration.h"

namespace quonserver::python {

namespace py = pybind11;

namespace {

// Runs in Python, so that an exception whose __str__ misbehaves is handled as Python handles
// it; a BaseException from __str__ itself (SystemExit, say) gets the fallback text.
constexpr const char* kDescribeSource = R"(
import traceback

def describe(error):
    try:
        return "".join(traceback.format_exception_only(type(error), error)).strip()
    except BaseException:
        pass
    try:
        kind = type(error)
        name = kind.__qualname__
        if kind.__module__ not in ("builtins", "__main__"):
            name = kind.__module__ + "." + name
        return name + ": <exception str() failed>"
    except BaseException:
        return "<exception str() failed>"
)";

constexpr const char* kNoText = "<exception str() failed>";

// An instance of `type` made from `args` (OSError picks its subclass from the errno).
template <class... Args>
py::object make(PyObject* type, Args&&... args) {
  return py::handle(type)(std::forward<Args>(args)...);
}

[[noreturn]] void raise(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

std::string utf8Text(py::handle text) {
  if (!text || !PyUnicode_Check(text.ptr())) return kNoText;
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return kNoText;
  }
  std::string result(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return result;
}

py::str pythonText(std::string_view utf8) {
  PyObject* text =
      PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::object describer() {
  py::dict scope;
  py::exec(kDescribeSource, scope);
  return scope["describe"];
}

std::string describe(const py::error_already_set& error) {
  try {
    return utf8Text(describer()(error.value()));
  } catch (const std::exception&) {
    // Not even Python's own formatting could run (no memory, say).
  }
  return kNoText;
}

void raiseStartFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (py::error_already_set&) {
    throw;
  } catch (const ConfigFileError& e) {
    const std::string& path = e.path();
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename) throw py::error_already_set();
    raise(make(PyExc_OSError, e.errorNumber(), std::strerror(e.errorNumber()), filename));
  } catch (const MissingKeyError& e) {
    // KeyError's argument is the key, as a dict lookup gives it; the note names the file.
    py::object error = make(PyExc_KeyError, pythonText(e.key()));
    error.attr("add_note")(pythonText(e.what()));
    raise(error);
  } catch (const ConfigError& e) {
    raise(make(PyExc_ValueError, pythonText(e.what())));
  } catch (const journal::JournalError& e) {
    raise(make(PyExc_OSError, pythonText(e.what())));
  } catch (const service::TransportError& e) {
    raise(make(PyExc_ConnectionError, pythonText(e.what())));
  } catch (const std::invalid_argument& e) {
    raise(make(PyExc_ValueError, pythonText(e.what())));
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw py::error_already_set();
  } catch (const std::exception& e) {
    raise(make(PyExc_RuntimeError, pythonText(e.what())));
  } catch (...) {
    raise(make(PyExc_RuntimeError, pythonText("start-up failed for an unknown reason")));
  }
}

}  // namespace quonserver::python
