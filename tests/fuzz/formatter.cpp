// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a %-format template and a datefmt applied to a record. The input is
// "format\ndatefmt\nmessage" (no second line: no datefmt). A template Python could not apply
// is a std::runtime_error; anything else, a crash or a sanitizer report is a finding.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quonserver/logging/logger.h"
#include "quonserver/python27/formatter.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using quonserver::fuzz::nextLine;

// A width or precision of seven digits or more asks for a record of megabytes up to 2 GiB, which
// the formatter builds as Python would: an operator's mistake, not a fault, and seconds per
// input that would stall the fuzzer.
bool asksForHugeRecords(std::string_view format) {
  std::size_t run = 0;
  for (char c : format) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= 7) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace logging = quonserver::logging;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool hasDatefmt = rest.find('\n') != std::string_view::npos;
  std::string format(nextLine(rest));
  if (asksForHugeRecords(format)) return 0;
  std::optional<std::string> datefmt;
  if (hasDatefmt) datefmt = std::string(nextLine(rest));

  logging::LogRecord record;
  record.name = "quonserver.fuzz";
  record.levelno = logging::WARNING;
  record.msg = std::string(rest);
  record.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  record.pathname = "/src/quonserver/worker/quon_thread.cpp";
  record.lineno = 42;
  record.funcName = "run";
  record.thread = 140000000000;
  record.threadName = "QuonThread";
  record.process = 4242;
  if (record.msg.size() % 2 == 1) record.excText = "Traceback (most recent call last):\n  boom";

  try {
    logging::Formatter formatter(format, datefmt);
    (void)formatter.format(record);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
