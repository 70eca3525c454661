// The start-up checks, in the order start-up has always made them.
#include "quonserver/app/start_up_checks.h"

#include <stdexcept>

#include "quonserver/journal/journal_preflight.h"
#include "quonserver/service/ca_file.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/settings/parse_settings.h"
#include "quonserver/text/url_text.h"

namespace quonserver {

std::optional<settings::Settings> checkStartUp(Configuration& config, const std::string& path,
                                               const std::string& caFile,
                                               const StartUpSteps& steps) {
  std::optional<settings::Settings> settings;
  try {
    config.load(path);
    settings = settings::parseSettings(config.json(), config.path());
  } catch (const std::exception&) {
    steps.fault(std::current_exception());
    return std::nullopt;
  }
  try {
    steps.applyLogging(settings->logging);
  } catch (const std::exception&) {
    steps.fault(std::current_exception());
  }
  if (steps.loggingApplied) steps.loggingApplied(*settings);
  try {
    journal::checkJournalUsable(settings->journal.path);
  } catch (const std::exception&) {
    steps.fault(std::current_exception());
  }
  const std::string authUrl = settings->service.authUrl();
  if (text::lower(authUrl.substr(0, 8)) == "https://") {
    if (auto fault = service::caFileFault(caFile)) {
      steps.fault(std::make_exception_ptr(service::TransportError(
          service::Endpoint::token, text::urlForLog(authUrl) + ": " + *fault)));
    }
  }
  return settings;
}

}  // namespace quonserver
