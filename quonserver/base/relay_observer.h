// SPDX-License-Identifier: Apache-2.0
// What the relay's parts tell operations as they work: the service client its attempts and the
// bytes that arrive, the worker its jobs, hand-overs and waits, the push channel its session.
// One interface for all of them, no-op by default; operations implement it once.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quonserver {

// How one listed job ended: handed over and reported done; failed (it stays listed for a later
// pass); or skipped as malformed (not an object, no id, no usable link).
enum class JobOutcome { handled, failed, skipped };

// Every call must return quickly and must not throw: it runs inside the reporting part's work.
class RelayObserver {
 public:
  using Seconds = std::chrono::duration<double>;

  virtual ~RelayObserver() = default;

  // Service client, on the requesting thread. One attempt ended: `requested` is the path or
  // URL the caller asked for (a document's link as the job gave it), or the token endpoint's
  // URL when `tokenRequest`; `status` is 0 when no reply came.
  virtual void serviceAttempt(std::string_view /*requested*/, bool /*tokenRequest*/,
                              int /*status*/) {}
  // Bytes of the current reply's body received so far.
  virtual void bytesReceived(std::uint64_t /*soFar*/) {}

  // Worker thread. Each of requestBegins, downloadBegins, senderCallBegins, waiting and paused
  // is followed by busy() once that step is over, also when it failed.
  virtual void requestBegins(Seconds /*timeout*/) {}
  virtual void downloadBegins(Seconds /*timeout*/) {}
  // A call of the sender: a hand-over of the job `jobId`, or (empty) a deactivate.
  virtual void senderCallBegins(std::string_view /*jobId*/) {}
  // The sender accepted a document of this size; before the busy() that ends the call.
  virtual void documentAccepted(std::uint64_t /*bytes*/) {}
  virtual void waiting() {}
  virtual void paused(Seconds /*length*/) {}
  virtual void busy() {}
  // The worker took up the listed job with this id (as its records show it).
  virtual void jobStarted(const std::string& /*id*/) {}
  // It ended; `error` is what its failure or skip was logged with (empty when handled).
  virtual void jobFinished(JobOutcome /*outcome*/, const std::string& /*error*/) {}
  // The worker reported this status of the current job to the service ("Done QUON" ...).
  virtual void jobStatusReported(std::string_view /*status*/) {}
  // A pass over the job list completed (not one that failed as a whole).
  virtual void passCompleted() {}
  // The delivery journal could not record the job list that arrived (`what` names the file and
  // the reason): nothing is delivered until it can. Cleared by the next listing it records.
  virtual void journalFailed(const std::string& /*what*/) {}
  virtual void listingRecorded() {}
  // The jobs the delivery journal holds back (ids as JSON text, oldest first): read when the
  // worker starts, when it holds one back and after each pass, so that an operator's release
  // shows by the next pass.
  virtual void heldBack(const std::vector<std::string>& /*jobIds*/) {}

  // Push channel, reactor thread.
  virtual void pushSubscribed() {}
  // The connection failed or was lost; a reconnect follows after the reconnect delay.
  virtual void pushLost(const std::string& /*reason*/) {}
  // The next connection attempt comes after this delay.
  virtual void pushReconnectIn(Seconds /*delay*/) {}
  virtual void pushEvent() {}
};

// The observer of a part that nobody watches.
inline RelayObserver& noObserver() {
  static RelayObserver none;
  return none;
}

}  // namespace quonserver
