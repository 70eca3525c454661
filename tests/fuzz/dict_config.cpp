// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a "logging" section, as JSON, through dictConfig. A section Python would reject
// is a ConfigError; any other exception, a crash or a sanitizer report is a finding.
// The harness rewrites the input so that a fuzzed section cannot reach the file system or the
// network outside one scratch folder: every string "filename" becomes a file in it, and every
// syslog "address" that names a host or socket becomes a socket path in it that nobody serves.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quonserver/logging/logger.h"
#include "quonserver/python27/logging/dict_config.h"

namespace {

namespace logging = quonserver::logging;
using nlohmann::json;

// Removed with its content when the process exits.
struct ScratchFolder {
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quon-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) abort();
    path = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& scratch() {
  static ScratchFolder folder;
  return folder.path;
}

// Logger names are global and live for ever: fold each into a few short dotted names so that
// long runs do not grow the registry without bound, while parents and children still occur.
std::string foldedLoggerName(const std::string& name) {
  static constexpr char alphabet[] = {'a', 'b', '.'};
  std::string out;
  for (std::size_t i = 0; i < name.size() && i < 4; ++i)
    out += alphabet[static_cast<unsigned char>(name[i]) % 3];
  return out;
}

void confine(json& section) {
  if (!section.is_object()) return;
  if (auto handlers = section.find("handlers");
      handlers != section.end() && handlers->is_object()) {
    for (auto& [id, cfg] : handlers->items()) {
      if (!cfg.is_object()) continue;
      if (auto f = cfg.find("filename"); f != cfg.end() && f->is_string())
        *f = (scratch() / "handler.log").string();
      if (auto a = cfg.find("address"); a != cfg.end() && (a->is_string() || a->is_array()))
        *a = (scratch() / "no-syslog.sock").string();
    }
  }
  if (auto loggers = section.find("loggers"); loggers != section.end() && loggers->is_object()) {
    json folded = json::object();
    for (auto& [name, cfg] : loggers->items()) folded[foldedLoggerName(name)] = std::move(cfg);
    *loggers = std::move(folded);
  }
}

// Handlers hold open files: detach them all so that each input starts from none.
void detachHandlers() {
  auto loggers = logging::existingLoggers();
  loggers.push_back(&logging::getLogger());
  for (auto* logger : loggers)
    for (const auto& handler : logger->handlers()) logger->removeHandler(handler);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  json section = json::parse(data, data + size, nullptr, false);
  if (section.is_discarded()) return 0;
  confine(section);
  try {
    logging::dictConfig(section);
  } catch (const logging::ConfigError&) {
  }
  detachHandlers();
  return 0;
}
