// SPDX-License-Identifier: Apache-2.0
// Test fixture: a clean logging tree, a fixed record clock, UTC local time and a scratch
// folder for log files.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quonserver/logging/logger.h"
#include "quonserver/time/simulated_time.h"
#include "tests/support/temp_dir.h"

namespace quonserver::logging::testing {

using quonserver::testing::readFile;
using quonserver::time::SimulatedTime;

// Removes every handler and filter, then puts level, propagation and the disabled flag back, so
// one test's logging setup cannot reach the next test.
inline void resetLogger(Logger& l, int level) {
  for (const auto& h : l.handlers()) l.removeHandler(h);
  for (const auto& f : l.filters()) l.removeFilter(f);
  l.setLevel(level);
  l.setPropagate(true);
  l.setDisabled(false);
}

// The root logger returns to WARNING and every other logger that already exists to NOTSET.
inline void resetLogging() {
  resetLogger(getLogger(), WARNING);
  for (Logger* l : existingLoggers()) resetLogger(*l, NOTSET);
}

inline std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LoggingTest : public ::testing::Test {
 protected:
  // TZ is set before tzset() so later local-time conversions in this process use UTC.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    resetLogging();
    // The 78125 microseconds appear as 078 in a millisecond field.
    clock.set(1425213296, 78125);  // 2015-03-01 12:34:56,078 UTC
    setRecordClock(&clock);
    // Parameterized test names contain '/', which would otherwise split the folder name into
    // subfolders.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name)
      if (c == '/') c = '_';
    // The process id keeps concurrent test binaries apart, and remove_all clears whatever a
    // crashed earlier run left behind.
    dir = std::filesystem::temp_directory_path() /
          ("quon-logging-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    resetLogging();
    // The record clock is unset here, before the fixture and its clock member are destroyed.
    setRecordClock(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  SimulatedTime clock;
  std::filesystem::path dir;
};

}  // namespace quonserver::logging::testing
