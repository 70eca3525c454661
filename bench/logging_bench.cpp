// SPDX-License-Identifier: Apache-2.0
// Cost of a log call: one no handler would emit, and one written to a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "quonserver/logging/logger.h"
#include "quonserver/python27/logging/dict_config.h"

namespace {

using quonserver::logging::dictConfig;
using quonserver::logging::getLogger;

// Points the root logger at a per-process file in the temp folder through a dictConfig file
// handler whose level is handlerLevel. It sets the logger itself to DEBUG, so the handler level
// alone decides whether a debug record is written. It returns the path so that the benchmark can
// delete the file.
std::string configure(int handlerLevel) {
  std::string file = (std::filesystem::temp_directory_path() /
                      ("quon-logging-bench-" + std::to_string(::getpid()) + ".log"))
                         .string();
  // A file left by an earlier run of the same pid is removed, so each benchmark starts with an
  // empty file.
  std::filesystem::remove(file);
  dictConfig(
      {{"version", 1},
       {"formatters", {{"f", {{"format", "%(asctime)s %(levelname)-8s %(name)s: %(message)s"}}}}},
       {"handlers",
        {{"file",
          {{"class", "logging.FileHandler"},
           {"filename", file},
           {"formatter", "f"},
           {"level", handlerLevel}}}}},
       {"root", {{"handlers", {"file"}}}}});
  getLogger().setLevel(quonserver::logging::DEBUG);
  return file;
}

// The relay's usual situation for debug records when the operator logs at INFO.
void DebugCallNotEmitted(benchmark::State& state) {
  // With the handler at INFO, each debug call reaches the handler and is dropped there.
  std::string file = configure(quonserver::logging::INFO);
  auto& log = getLogger();
  std::string url = "https://service.example/quonJobList";
  for (auto _ : state) log.debug("%s: %d", url, 200);
  std::filesystem::remove(file);
}
BENCHMARK(DebugCallNotEmitted);

void DebugCallWrittenToFile(benchmark::State& state) {
  // With the handler at DEBUG, each iteration formats the record and appends it to the file.
  std::string file = configure(quonserver::logging::DEBUG);
  auto& log = getLogger();
  std::string url = "https://service.example/quonJobList";
  for (auto _ : state) log.debug("%s: %d", url, 200);
  std::filesystem::remove(file);
}
BENCHMARK(DebugCallWrittenToFile);

}  // namespace
