// SPDX-License-Identifier: Apache-2.0
// The start-up checks, each in the place start-up has always made it.
#include "quonserver/app/start_up_checks.h"

#include <stdexcept>

#include "quonserver/journal/journal_preflight.h"
#include "quonserver/service/ca_file.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/settings/parse_settings.h"
#include "quonserver/text/url_text.h"

namespace quonserver {

// A fault while loading or parsing ends the checks with nullopt, and applyLogging never runs. A
// fault from applyLogging is handed to `fault` too, but when `fault` returns, the parsed settings
// are still returned.
std::optional<settings::ParsedSettings> checkConfiguration(
    Configuration& config, const std::string& path,
    const std::function<void(const nlohmann::json& section)>& applyLogging,
    const StartUpFault& fault) {
  std::optional<settings::ParsedSettings> settings;
  try {
    config.load(path);
    settings = settings::parseSettings(config.json(), config.path());
  } catch (const std::exception&) {
    fault(std::current_exception());
    return std::nullopt;
  }
  // This is reached only when `settings` was filled, so dereferencing it here always finds a
  // value.
  try {
    applyLogging(settings->logging);
  } catch (const std::exception&) {
    fault(std::current_exception());
  }
  return settings;
}

// Any std::exception from the journal check goes to `fault`, and nothing else follows here when
// `fault` returns.
void checkJournalFolder(const settings::Settings& settings, const StartUpFault& fault) {
  try {
    journal::checkJournalUsable(settings.journal.path);
  } catch (const std::exception&) {
    fault(std::current_exception());
  }
}

void checkCaFile(const settings::Settings& settings, const std::string& caFile,
                 const StartUpFault& fault) {
  const std::string authUrl = settings.service.authUrl();
  // Only the first eight characters are compared, ignoring case. A shorter URL is compared whole
  // and never matches, so no CA check is made for it.
  if (text::lower(authUrl.substr(0, 8)) != "https://") return;
  if (auto problem = service::caFileFault(caFile)) {
    // The problem text is wrapped as a token-endpoint TransportError, after the sign-in URL as
    // urlForLog shows it.
    fault(std::make_exception_ptr(service::TransportError(
        service::Endpoint::token, text::urlForLog(authUrl) + ": " + *problem)));
  }
}

}  // namespace quonserver
