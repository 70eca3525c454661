// SPDX-License-Identifier: Apache-2.0
// Reporting a failure that ends the process.
#include "quonserver/app/failure_report.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "quonserver/logging/logger.h"
#include "quonserver/python27/command_line.h"

namespace quonserver {

int reportFailure(const char* argv0, const std::exception_ptr& failure) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  // One line, whatever the message holds.
  std::replace(what.begin(), what.end(), '\n', ' ');
  logging::flushAll();
  std::fprintf(stderr, "%s: %s\n", programName(argv0).c_str(), what.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace quonserver
