// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a configuration file read at start-up and its keys read into the settings, as
// start-up reads them. A file that cannot work is a ConfigError; any other exception, a crash,
// or an error message that quotes the file's content is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "quonserver/settings/parse_settings.h"
#include "quonserver/state/configuration.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

// One scratch file, rewritten for each input and removed when the process exits.
struct ScratchFile {
  ScratchFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quon-fuzz-XXXXXX").string();
    int fd = mkstemp(pattern.data());
    if (fd < 0) abort();
    ::close(fd);
    path = pattern;
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  std::string path;
};

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchFile scratch;
  write(scratch.path, data, size);
  quonserver::Configuration config;
  try {
    config.load(scratch.path);
  } catch (const quonserver::ConfigError& e) {
    // Parse errors give a place and a reason; they never echo what was read.
    require(std::string(e.what()).find("last read") == std::string::npos);
    require(!config.loaded());
    return 0;
  }
  require(config.loaded());
  // A "metricsListen" host name would be resolved: no network lookups while fuzzing.
  nlohmann::json file = config.json();
  file.erase("metricsListen");
  try {
    auto settings = quonserver::settings::parseSettings(file, config.path());
    (void)quonserver::settings::settingsWarnings(settings, config.path());
    // The "port" value goes to the sender as JSON text.
    (void)settings.senderPort.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const quonserver::ConfigError&) {
  }
  return 0;
}
