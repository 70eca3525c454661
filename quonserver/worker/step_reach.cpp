// SPDX-License-Identifier: Apache-2.0
// The worker's table of how far a failure reaches, step by step.
#include "quonserver/worker/step_reach.h"

#include "quonserver/journal/journal_error.h"
#include "quonserver/service/service_errors.h"

namespace quonserver {

namespace {

// A job's document: its own URL failing, or the state folder not taking it, is the job's; the
// token endpoint asked on the way is the service's own (every further job would ask it too),
// and so is anything the request does not name.
Reach ofDownload(const std::exception& error) {
  if (const auto* request = dynamic_cast<const service::RequestError*>(&error))
    return request->endpoint() == service::Endpoint::token ? Reach::pass : Reach::job;
  if (dynamic_cast<const service::InvalidUrlError*>(&error) ||
      dynamic_cast<const service::DocumentFileError*>(&error))
    return Reach::job;
  return Reach::pass;
}

bool isJournalError(const std::exception& error) {
  return dynamic_cast<const journal::JournalError*>(&error) != nullptr;
}

}  // namespace

Reach reachOf(Step step, const std::exception& error) {
  if (dynamic_cast<const service::RequestCancelled*>(&error)) return Reach::stop;
  // Another relay may hold the journal now.
  if (dynamic_cast<const journal::JournalLockLost*>(&error)) return Reach::relay;
  switch (step) {
    case Step::pass:
    case Step::listing:
    case Step::recordingList:
    case Step::reportingStatus:
      return Reach::pass;
    case Step::downloading:
      return ofDownload(error);
    // Not written: the document is not handed over.
    case Step::recordingHandOver:
      return isJournalError(error) ? Reach::job : Reach::pass;
    // No "Done QUON": the service lists the job again.
    case Step::handingOver:
      return Reach::job;
    // The sender has had the document: "Done QUON" must still go, or it is delivered twice.
    case Step::recordingAfterHandOver:
      return isJournalError(error) ? Reach::nothing : Reach::pass;
  }
  return Reach::pass;
}

}  // namespace quonserver
