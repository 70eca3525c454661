// What the journal says about a job before its hand-over, and the records around it.
#include "quonserver/worker/hand_over_journal.h"

#include "quonserver/journal/journal_error.h"
#include "quonserver/text/sha256.h"

namespace quonserver {

bool HandOverJournal::beforeHandOver(const std::string& id, const std::string& href,
                                     std::string_view document, const std::string& sha256) {
  if (!journal_) return true;
  const std::string digest = sha256.empty() ? text::sha256Hex(document) : sha256;
  auto entry = journal_->find(id);
  if (entry && (entry->href != href || entry->sha256 != digest)) {
    logger_->info("Job %s: the document differs from the one journalled for it; handing it over",
                  id);
  } else if (entry) {
    if (entry->state != journal::DeliveryState::handingOver) {
      logger_->info("Job %s: this document was delivered already; not handing it over again", id);
      return false;
    }
    logger_->warning(
        "Job %s: the relay stopped while handing this document over; handing it over again, so "
        "the device may receive it twice",
        id);
  }
  journal_->handingOver(id, href, digest);
  return true;
}

void HandOverJournal::afterHandOver(const std::string& id) {
  if (journal_) journal_->delivered(id);
}

void HandOverJournal::afterFailedHandOver(const std::string& id) {
  if (journal_) journal_->handOverFailed(id);
}

void HandOverJournal::afterDone(const std::string& id) {
  if (journal_) journal_->doneReported(id);
}

void HandOverJournal::settle() {
  if (!journal_) return;
  try {
    journal_->flush();
  } catch (const journal::JournalError& e) {
    logger_->error("The delivery journal could not be updated: %s", e.what());
  }
}

}  // namespace quonserver
