// SPDX-License-Identifier: Apache-2.0
// Between the relay's failures and Python's exceptions: a Python exception as the text the
// relay logs, and a start-up failure of the relay as the exception a Python host expects.
// Every function here needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

namespace quonserver::python {

// A Python str as UTF-8; what UTF-8 cannot hold (a lone surrogate) becomes a backslash
// escape, as errors="backslashreplace" writes it. Never throws.
std::string utf8Text(pybind11::handle text);

// Text of the relay's as a Python str; bytes that are not UTF-8 become backslash escapes.
pybind11::str pythonText(std::string_view utf8);

// A Python function describe(exception) -> str: the exception as the last line of Python's
// traceback shows it ("ValueError: paper jam"), for any exception, also one whose text cannot
// be made; it never raises. For Python code that reports exceptions itself.
pybind11::object describer();
// The same for a caught exception, as UTF-8. Never throws.
std::string describe(const pybind11::error_already_set& error);

// Raises a failure of the relay's start-up as the Python exception of its kind: OSError (with
// errno and filename where known) for files, KeyError for a missing key, ValueError for a bad
// value, ConnectionError for an unreachable service, RuntimeError for the rest; a Python
// exception stays what it was.
[[noreturn]] void raiseStartFailure(const std::exception_ptr& failure);

}  // namespace quonserver::python
