// SPDX-License-Identifier: Apache-2.0
// What the delivery journal and the downloads beside it are given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quonserver::settings {

// Where the journal lives unless the file sets "journal"; relative to the working directory,
// like the configuration's own default.
inline constexpr std::string_view kDefaultJournalPath = "state/journal.sqlite";

struct JournalSettings {
  // Never empty. Documents download into the same folder.
  std::string path{kDefaultJournalPath};
  // The most bytes a document may decode to; 0: no cap.
  std::size_t maxDocumentBytes = 0;
};

}  // namespace quonserver::settings
