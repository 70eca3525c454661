// Fuzz target: a configuration file read at start-up, checked, and its values looked up the
// way start-up looks them up. A file that cannot work is a ConfigError; any other exception, a
// crash, or an error message that quotes the file's content is a finding.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "quonserver/configuration.h"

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

// Start-up reads these keys; each may be missing or of the wrong type.
void lookUpKeys(const quonserver::Configuration& config) {
  using quonserver::ConfigError;
  for (const char* key : {"server", "refreshToken", "topic"}) {
    try {
      (void)config.string(key);
    } catch (const ConfigError&) {
    }
  }
  for (const char* key : {"retryDelayStart", "retryDelayFactor", "retryDelayMax"}) {
    try {
      (void)config.number(key);
    } catch (const ConfigError&) {
    }
  }
  try {
    (void)config.object("logging");
  } catch (const ConfigError&) {
  }
  try {
    // The "port" value goes to the sender as JSON text.
    (void)config.value("port").dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const ConfigError&) {
  }
  try {
    (void)config.clientId();
    (void)config.clientSecret();
  } catch (const ConfigError&) {
  }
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
  try {
    config.checkStartupKeys();
  } catch (const quonserver::ConfigError&) {
  }
  lookUpKeys(config);
  return 0;
}
