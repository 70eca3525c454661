// SPDX-License-Identifier: Apache-2.0
// Printing over IPP with libcups: one job per document, followed until the printer's own
// verdict, and never submitted twice for one job id while the printer still remembers it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/port_target.h"

namespace quonserver::senders {

// What the printer says of itself (printer-state, printer-state-reasons,
// printer-state-message).
struct PrinterState {
  std::string state;                 // "idle", "processing" or "stopped"
  std::vector<std::string> reasons;  // without "none"
  std::string message;
};

// The job-name a job id travels under: "quonserver-" and the id encoded as for a spool file
// ("quonserver-job-42", "quonserver-job-%22job-7%22").
std::string ippJobName(std::string_view jobIdJson);

class IppPrinter {
 public:
  // Checks the address; does not contact the printer.
  explicit IppPrinter(IppTarget target);

  // Looks for a job of this job id's name at the printer: a completed one ends here, a pending
  // or processing one is followed; otherwise submits the document as application/pdf and
  // follows that job. Returns once the printer says "completed"; throws std::runtime_error when
  // it cannot be reached, does not take PDF, aborts or cancels the job, or the job is not done
  // within the target's jobTimeout (the job is then cancelled). Calls from one thread at a
  // time (libcups keeps the user and the password callback per thread).
  void print(std::string_view document, std::string_view jobIdJson);

  // Asks the printer; throws std::runtime_error when it cannot be reached.
  PrinterState state();

  const IppTarget& target() const { return target_; }

 private:
  IppTarget target_;
  std::string scheme_;
  std::string host_;
  int port_ = 0;
  std::string resource_;
  std::string user_;  // requesting-user-name
};

}  // namespace quonserver::senders
