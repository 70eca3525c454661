// SPDX-License-Identifier: Apache-2.0
// Delivery into a spool folder: each document appears whole under a name made from its job id
// ("job-%22job-7%22.pdf"), or not at all; a second hand-over of the same job replaces the file.
// One sender at a time owns a folder.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "plugins/unique_fd.h"

namespace quonserver::senders {

// The spool file name for a job id given as JSON text: "job-" + the id with every byte outside
// [A-Za-z0-9._-] written as %XX, + ".pdf". Distinct ids give distinct names and no name leaves
// the folder. An id too long for one file name keeps a prefix and adds '~' and its SHA-256.
std::string spoolFileName(std::string_view jobIdJson);

class FolderSpool {
 public:
  // Uses the folder, creating it when only its last component is missing, and locks it for the
  // life of this object. Removes temporary files a killed sender left behind. Throws
  // std::runtime_error, also when another sender holds the folder.
  explicit FolderSpool(std::string folder);

  // Writes a temporary file, syncs it, waits `pauseBeforeRename` (zero outside crash tests),
  // renames it over the job's file and syncs the folder. When the folder was deleted or
  // replaced since it was locked, first takes the folder now under that name as at creation.
  // Throws std::runtime_error and leaves no temporary file behind on failure.
  void deliver(std::string_view document, std::string_view jobIdJson,
               std::chrono::milliseconds pauseBeforeRename = {});

  const std::string& folder() const { return folder_; }
  // Leftover temporary files removed whenever this spool took its folder.
  int removedLeftovers() const { return removedLeftovers_; }

 private:
  // Creates the folder when only its last component is missing, locks it, then removes the
  // temporary files of dead senders. Keeps the lock held so far when it fails.
  void take();
  // Whether the name now stands for another folder than the one locked, or for none.
  bool replaced() const;

  std::string folder_;
  UniqueFd lock_;  // the folder itself, flock'ed
  int removedLeftovers_ = 0;
};

}  // namespace quonserver::senders
