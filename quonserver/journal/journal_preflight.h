// SPDX-License-Identifier: Apache-2.0
// Whether the relay could lock and open its delivery journal, found out without creating,
// opening for writing or locking anything: for a check of a configuration beside a running relay.
#pragma once

#include <filesystem>

namespace quonserver::journal {

// Throws JournalError with the line JournalLock would give when it could not create the
// journal's folder, the lock file or the journal file, or not open one that is there: a path
// through a file, a folder the process may not write to, a symbolic link, a file it may not read
// and write. Another relay holding the lock is no fault here. The journal's content is not read.
void checkJournalUsable(const std::filesystem::path& journal);

}  // namespace quonserver::journal
