// The failure types of the delivery journal: opening, locking or writing it. The message starts
// with the journal's file name and ends with the reason.
#pragma once

#include <stdexcept>

namespace quonserver::journal {

class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The relay no longer holds the journal it locked: it must stop, not hand anything over.
class JournalLockLost : public JournalError {
 public:
  using JournalError::JournalError;
};

}  // namespace quonserver::journal
