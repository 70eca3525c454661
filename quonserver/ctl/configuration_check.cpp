// SPDX-License-Identifier: Apache-2.0
// The check runs the relay's own start-up checks, collecting each fault instead of stopping.
#include "quonserver/ctl/configuration_check.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "quonserver/app/start_up_checks.h"
#include "quonserver/python27/logging/dict_config.h"
#include "quonserver/sender/sender_plugin.h"
#include "quonserver/settings/parse_settings.h"
#include "quonserver/state/configuration.h"

namespace quonserver::ctl {

namespace {

std::string messageOf(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

CheckReport checkBeforeStart(const std::string& path, const std::string& caFile) {
  CheckReport report;
  // As the relay does before it reads its command line.
  try {
    auto plugin = findSenderModule(defaultSenderSearchPath());
    report.plugin =
        "Sender plug-in: " + std::filesystem::absolute(plugin->file()).lexically_normal().string() +
        " (interface version " + std::to_string(plugin->abiVersion()) + ")";
  } catch (const std::exception& e) {
    report.faults.emplace_back(e.what());
  }
  const StartUpFault collect = [&report](std::exception_ptr fault) {
    report.faults.push_back(messageOf(fault));
  };
  Configuration config;
  // This process's own logging takes the section; no log file is opened or created.
  const auto settings = quonserver::checkConfiguration(
      config, path,
      [](const nlohmann::json& section) {
        logging::dictConfig(section, logging::LogFiles::tryOnly);
      },
      collect);
  if (settings) {
    report.warnings = settings::settingsWarnings(*settings, config.path());
    report.journal = settings->journal.path;
    checkJournalFolder(*settings, collect);
    checkCaFile(*settings, caFile, collect);
  }
  for (auto& fault : report.faults)
    for (char& c : fault)
      if (c == '\n') c = ' ';  // one line each, as the relay's report makes it
  return report;
}

}  // namespace quonserver::ctl
