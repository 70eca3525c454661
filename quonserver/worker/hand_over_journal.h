// SPDX-License-Identifier: Apache-2.0
// The worker's use of the delivery journal around one hand-over: decides whether a document
// goes to the sender at all, and records how far its delivery got and which jobs the service
// still lists, so that a restart neither loses a job nor hands a delivered document over twice,
// and a document that keeps cutting the relay off is held back instead of handed over for ever.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/journal/journal_lock.h"
#include "quonserver/logging/logger_slot.h"

namespace quonserver {

using journal::kCutOffLimit;

// What beforeHandOver decided.
enum class HandOverDecision {
  handOver,
  // Delivered before, "Done QUON" maybe never sent: report it, do not hand over.
  deliveredBefore,
  // "Done QUON" was reported and the service listed the job without a break since: report it
  // again, do not hand over; this is no new work.
  stillListedAfterDone,
  // The job's hand-over was cut off kCutOffLimit times in a row; it fails until released
  // (heldBackReason says why).
  heldBack,
};

class HandOverJournal {
 public:
  // Without a journal every document is handed over and nothing is recorded. With one whose
  // file was found emptied, logs the WARNING about it. With `lock` (which must outlive this),
  // listed() and beforeHandOver() first check that the relay still holds the journal, and
  // throw journal::JournalLockLost when it does not.
  HandOverJournal(journal::DeliveryJournal* journal, const logging::LoggerSlot& logger,
                  const journal::JournalLock* lock = nullptr);

  // A listing of the service's jobs arrived with these ids (as JSON text): jobs the journal
  // knows that are not among them have left the list. Throws journal::JournalError: the pass
  // must then not go on, or a job that comes back could be taken for one never gone.
  void listed(const std::vector<std::string>& jobIds);

  // Called after "Sending QUON", with the document's SHA-256 when the download already
  // computed it (empty: hashed here). Decides from the job's entry:
  // - the same document (href and digest) delivered before and the job listed without a break
  //   since: not handed over again (INFO);
  // - an entry left at handing-over: the relay died inside the sender, so the hand-over is
  //   repeated with a WARNING, unless that has happened kCutOffLimit times in a row: then the
  //   job is held back and the document is not handed over;
  // - otherwise (no entry, another document, or the job left the list and came back: the
  //   service asks again) the document is handed over.
  // A hand-over is recorded, durably, before handOver comes back. Throws journal::JournalError
  // when a record cannot be written: the document must then not be handed over.
  HandOverDecision beforeHandOver(const std::string& id, const std::string& href,
                                  std::string_view document, const std::string& sha256);
  // Why a held-back job is not handed over, naming the journal that releases it.
  std::string heldBackReason() const;
  // The sender returned. Throws journal::JournalError.
  void afterHandOver(const std::string& id);
  // The sender refused the document; its next try is no repeat. Throws journal::JournalError.
  void afterFailedHandOver(const std::string& id);
  // The ids (as JSON text) of the jobs held back, oldest first; none without a journal. Throws
  // journal::JournalError.
  std::vector<std::string> heldBack();
  // The service took "Done QUON". The mark goes to the file with the next write or settle().
  void afterDone(const std::string& id);
  // Before the worker waits: writes what is still only in memory. A failure is logged (ERROR);
  // the marks are kept for the next write.
  void settle();

 private:
  journal::DeliveryJournal* journal_;
  const logging::LoggerSlot& logger_;
  const journal::JournalLock* lock_;
};

}  // namespace quonserver
