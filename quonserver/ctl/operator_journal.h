// SPDX-License-Identifier: Apache-2.0
// The delivery journal as an operator's tool reaches it, beside a relay that may be running: it
// is opened only if it is there, its lock is never taken, and a write of the relay's is waited
// for rather than broken.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/journal/delivery_journal.h"

namespace quonserver::ctl {

// Anything the operator's command cannot do; the message is the one line shown.
class CtlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OperatorJournal {
 public:
  // Opens the journal at `file` read-write without creating it (SQLite's own locks, the same
  // as the relay's shell users take; the relay's flock on the file is left alone). Throws
  // CtlError naming the file when it is not there, is a symbolic link, cannot be opened or was
  // written by a newer relay.
  explicit OperatorJournal(std::filesystem::path file,
                           std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
  ~OperatorJournal();
  OperatorJournal(const OperatorJournal&) = delete;
  OperatorJournal& operator=(const OperatorJournal&) = delete;

  // The held-back entries (as the relay decides them), or every entry; oldest first.
  std::vector<journal::DeliveryEntry> entries(bool heldBackOnly);

  // Resets the cut-off count of the held-back job `typed` names (see storedJobIdCandidates), so
  // that the relay's next pass hands its document over again, with the WARNING of a repeat.
  // Returns the job's stored id. Throws CtlError when no entry has that id, or the job is not
  // held back (saying in which state it is).
  std::string release(std::string_view typed);

  const std::filesystem::path& file() const { return file_; }

 private:
  struct Impl;
  std::filesystem::path file_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quonserver::ctl
