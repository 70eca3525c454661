// SPDX-License-Identifier: Apache-2.0
// What the journal says about a job before its hand-over, and the records around it.
#include "quonserver/worker/hand_over_journal.h"

#include "quonserver/journal/journal_error.h"
#include "quonserver/text/sha256.h"

namespace quonserver {

HandOverJournal::HandOverJournal(journal::DeliveryJournal* journal,
                                 const logging::LoggerSlot& logger,
                                 const journal::JournalLock* lock)
    : journal_(journal), logger_(logger), lock_(lock) {
  // Warned once, at construction, before any listing or hand-over is recorded.
  if (journal_ && journal_->foundEmptied()) {
    logger_->warning(
        "%s: the delivery journal is empty, but %s shows it held entries: it was emptied or "
        "replaced, so documents it had recorded as delivered may be handed over again",
        journal_->file().string(),
        journal::DeliveryJournal::markerFileOf(journal_->file()).string());
  }
}

void HandOverJournal::listed(const std::vector<std::string>& jobIds) {
  if (!journal_) return;
  // JournalLockLost is thrown before the listing changes any entry.
  if (lock_) lock_->check();
  journal_->listed(jobIds);
}

HandOverDecision HandOverJournal::beforeHandOver(const std::string& id, const std::string& href,
                                                 std::string_view document,
                                                 const std::string& sha256) {
  if (!journal_) return HandOverDecision::handOver;
  // Last thing before the record and the sender: a relay started on a new journal since must
  // not be joined by this one.
  if (lock_) lock_->check();
  // The digest compared below and recorded at handingOver() is either the caller's or computed
  // here from the document.
  const std::string digest = sha256.empty() ? text::sha256Hex(document) : sha256;
  auto entry = journal_->find(id);
  int cutOffs = 0;
  // The order of the checks matters: a different href or digest, or a return to the list, hands
  // over again even when the old entry says delivered or done.
  if (!entry) {
    // A first hand-over.
  } else if (entry->href != href || entry->sha256 != digest) {
    logger_->info("Job %s: the document differs from the one journalled for it; handing it over",
                  id);
  } else if (entry->leftList) {
    logger_->info(
        "Job %s: listed again after it had left the job list, so the service asks for it again; "
        "handing it over again",
        id);
  } else if (entry->state == journal::DeliveryState::doneReported) {
    logger_->info(
        "Job %s: still listed after \"Done QUON\"; this document was delivered already, not "
        "handing it over again",
        id);
    return HandOverDecision::stillListedAfterDone;
  } else if (entry->state == journal::DeliveryState::delivered) {
    logger_->info("Job %s: this document was delivered already; not handing it over again", id);
    return HandOverDecision::deliveredBefore;
  } else {
    // Any other state of the same document counts as one more cut-off in a row. For example, an
    // entry with cutOffs of kCutOffLimit - 1 gives kCutOffLimit here and is held back instead of
    // handed over.
    cutOffs = entry->cutOffs + 1;
    if (cutOffs >= kCutOffLimit) {
      // The hold is written only when the stored count is still below the limit, so a job already
      // held back is not written again.
      if (entry->cutOffs < kCutOffLimit) journal_->holdBack(id, kCutOffLimit);
      return HandOverDecision::heldBack;
    }
    logger_->warning(
        "Job %s: the relay stopped while handing this document over; handing it over again, so "
        "the device may receive it twice",
        id);
  }
  // cutOffs stays 0 for a first, changed or returning document, so the count in a row starts over.
  // The record is made before the sender gets the document.
  journal_->handingOver(id, href, digest, cutOffs);
  return HandOverDecision::handOver;
}

std::string HandOverJournal::heldBackReason() const {
  return "the relay was cut off " + std::to_string(kCutOffLimit) +
         " times in a row while handing this document over, so it is held back until released "
         "in " +
         (journal_ ? journal_->file().string() : std::string("the delivery journal"));
}

void HandOverJournal::afterHandOver(const std::string& id) {
  if (journal_) journal_->delivered(id);
}

void HandOverJournal::afterFailedHandOver(const std::string& id) {
  if (journal_) journal_->handOverFailed(id);
}

std::vector<std::string> HandOverJournal::heldBack() {
  std::vector<std::string> ids;
  if (!journal_) return ids;
  // The entries are a temporary, so their ids are moved out rather than copied.
  for (auto& entry : journal_->heldBack()) ids.push_back(std::move(entry.jobId));
  return ids;
}

void HandOverJournal::afterDone(const std::string& id) {
  if (journal_) journal_->doneReported(id);
}

void HandOverJournal::settle() {
  if (!journal_) return;
  // A failed flush is logged but not rethrown, so the worker still goes on to wait.
  try {
    journal_->flush();
  } catch (const journal::JournalError& e) {
    logger_->error("The delivery journal could not be updated: %s", e.what());
  }
}

}  // namespace quonserver
