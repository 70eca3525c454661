// The worker's use of the delivery journal around one hand-over: decides whether a document
// goes to the sender at all, and records how far its delivery got, so that a restart neither
// loses a job nor hands a delivered document over twice.
#pragma once

#include <string>
#include <string_view>

#include "quonserver/journal/delivery_journal.h"
#include "quonserver/logging/logger_slot.h"

namespace quonserver {

class HandOverJournal {
 public:
  // Without a journal every document is handed over and nothing is recorded.
  HandOverJournal(journal::DeliveryJournal* journal, const logging::LoggerSlot& logger)
      : journal_(journal), logger_(logger) {}

  // Called after "Sending QUON", with the document's SHA-256 when the download already
  // computed it (empty: hashed here). False when the same document (href and digest) of this job
  // was delivered before: it is not handed over again (INFO). Otherwise the job is recorded as
  // being handed over, durably, and true comes back; an entry left at handing-over means the
  // relay died inside the sender, so the hand-over is repeated with a WARNING.
  // Throws journal::JournalError when that record cannot be written: the document must then
  // not be handed over.
  bool beforeHandOver(const std::string& id, const std::string& href, std::string_view document,
                      const std::string& sha256);
  // The sender returned. Throws journal::JournalError.
  void afterHandOver(const std::string& id);
  // The sender refused the document; its next try is no repeat. Throws journal::JournalError.
  void afterFailedHandOver(const std::string& id);
  // The service took "Done QUON". The mark goes to the file with the next write or settle().
  void afterDone(const std::string& id);
  // Before the worker waits: writes what is still only in memory. A failure is logged (ERROR);
  // the marks are kept for the next write.
  void settle();

 private:
  journal::DeliveryJournal* journal_;
  const logging::LoggerSlot& logger_;
};

}  // namespace quonserver
