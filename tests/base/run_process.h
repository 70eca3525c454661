// Runs a program to completion and captures its output, for testing the real executable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quonserver::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string workingDirectory;                           // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // changes to the test's environment;
                                                          // nullopt removes a variable
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace quonserver::testing
