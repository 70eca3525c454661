// SPDX-License-Identifier: Apache-2.0
// The failure types of the delivery journal: opening, locking or writing it. The message starts
// with the journal's file name and ends with the reason.
#pragma once

#include <stdexcept>

namespace quonserver::journal {

// Why a journal, lock or marker path that is a symbolic link was not opened.
inline constexpr const char* kSymbolicLinkRefused =
    "it is a symbolic link, which the relay does not follow";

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
