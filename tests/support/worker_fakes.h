// SPDX-License-Identifier: Apache-2.0
// Scripted stand-ins for the service, the sender and the worker's other seams. Every call lands
// in one shared trace, so tests can assert the order of everything the worker did.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quonserver/sender/sender.h"
#include "quonserver/service/requester.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/text/url_text.h"
#include "quonserver/time/simulated_time.h"
#include "quonserver/worker/worker_dependencies.h"

namespace quonserver::testing {

// Thrown when the script has nothing more to say. Deliberately not a std::exception: the worker
// must let it through, which is how a test ends a worker that would otherwise run forever.
struct EndOfScript {};

class Trace {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(const std::string& line) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  // For tests that run the worker on a thread of its own; false when it did not happen in time.
  bool waitForCount(const std::string& line, std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& l : lines_) seen += l == line;
      return seen >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// One entry of the job list.
inline nlohmann::json job(nlohmann::json id, const std::string& href) {
  return {{"id", std::move(id)}, {"href", href}};
}

inline std::string seconds(double t) {
  std::ostringstream out;
  out << t;
  return out.str();
}

// The lines the fakes write, so that expectations read like the wire.
inline std::string fetchList() {
  return "get /quonJobList 100";
}
inline std::string update(const nlohmann::json& id, const std::string& status) {
  return "get /updjob 10 " + nlohmann::json{{"id", id}, {"status", status}}.dump();
}
inline std::string download(const std::string& href) {
  return "get " + href + " 100";
}
inline std::string processPdf(std::string_view document) {
  return "processPdf " + std::string(document);
}
inline std::string deactivate() {
  return "deactivate";
}
inline std::string waitIdle() {
  return "wait";
}
inline std::string waitTimed(double timeout) {
  return "wait up to " + seconds(timeout) + " s";
}
inline std::string waitAlreadySet() {
  return "wait (already set)";
}
inline std::string pause(int seconds) {
  return "sleep " + std::to_string(seconds);
}
// The sender made from a configuration whose "port" is "spool", as the worker tests use.
inline const std::string kCreated = "create \"spool\"";

// A scripted back-end: job lists in order, documents by link, and a hook before every answer
// that can throw (a transport failure) or set quonEvent (an event arriving at that moment).
class ScriptedService : public service::Requester {
 public:
  using Requester::get;
  using Answer = std::function<service::Reply()>;

  explicit ScriptedService(Trace& trace) : trace_(trace) {}

  void addList(nlohmann::json list) {
    lists_.push_back([list] { return service::Reply::fromJson(list); });
  }
  void addList(service::Reply reply) {
    lists_.push_back([reply] { return reply; });
  }
  void setDocument(const std::string& href, service::Reply reply) {
    documents_[href] = [reply] { return reply; };
  }
  // Statuses the document at `href` answers with, one per try, before its normal answer.
  void setDocumentStatuses(const std::string& href, std::deque<int> statuses) {
    statuses_[href] = std::move(statuses);
  }
  // A document whose every fetch fails as `answer` throws (a transport failure, say).
  void setDocumentFailure(const std::string& href, Answer answer) {
    documents_[href] = std::move(answer);
  }
  // Runs before the n-th call (0-based, all urls counted) is answered.
  void beforeCall(std::size_t n, std::function<void()> hook) { hooks_[n] = std::move(hook); }
  // Every further call ends the script, e.g. to end a worker running on another thread.
  void endNow() { endNow_ = true; }

  service::Reply get(const std::string& url, service::Params& params, double timeout,
                     bool authorizationRequired) override {
    std::string line = "get " + url + " " + seconds(timeout);
    if (!params.empty()) line += " " + nlohmann::json(params).dump();
    if (!authorizationRequired) line += " without authorization";
    trace_.add(line);
    params["output"] = "json";  // the real client changes the caller's mapping too

    std::size_t n = calls_++;
    if (endNow_) throw EndOfScript{};
    if (auto hook = hooks_.find(n); hook != hooks_.end()) hook->second();
    if (interrupt_.stop_requested())
      throw service::RequestCancelled(text::urlForLog(url) + ": cancelled");
    if (n == blockedCall) {
      entered.set_value();
      // A request under way that only the interrupt ends, as a service that never answers.
      std::mutex mutex;
      std::unique_lock lock(mutex);
      std::condition_variable_any().wait(lock, interrupt_, [] { return false; });
      throw service::RequestCancelled(text::urlForLog(url) + ": cancelled");
    }

    if (url == "/quonJobList") {
      if (lists_.empty()) throw EndOfScript{};
      Answer next = lists_.front();
      lists_.pop_front();
      return next();
    }
    if (url == "/updjob") return service::Reply::fromJson({{"ok", true}});
    return document(url);
  }

  // Each try is a line in the trace; the real client's pauses between tries are its own.
  service::Document getBounded(const std::string& url, service::Params& params, double timeout,
                               int attempts, const service::DownloadFolder& /*folder*/) override {
    for (int tries = 1;; ++tries) {
      trace_.add("get " + url + " " + seconds(timeout));
      params["output"] = "json";
      if (endNow_) throw EndOfScript{};
      const std::size_t n = calls_++;
      if (auto hook = hooks_.find(n); hook != hooks_.end()) hook->second();
      if (n == blockedCall) {
        entered.set_value();
        // A download that trickles on until it is cancelled; the transport looks at the hook
        // between its reads.
        while (!(cancelled_ && cancelled_()) && !interrupt_.stop_requested())
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (honoursCancel && cancelled_ && cancelled_())
        throw service::RequestCancelled(text::urlForLog(url) + ": cancelled");
      auto& queue = statuses_[url];
      if (queue.empty()) return service::Document::fromBytes(document(url).body());
      const int status = queue.front() == kStatusForever ? 404 : queue.front();
      if (queue.front() != kStatusForever) queue.pop_front();
      if (tries >= attempts) {
        throw service::NotOkError(text::urlForLog(url) + ": status " + std::to_string(status) +
                                  " after " + std::to_string(tries) + " tries");
      }
    }
  }

  void cancelDownloadsWhen(std::function<bool()> cancelled) override {
    cancelled_ = std::move(cancelled);
  }
  void interruptRequestsWith(std::stop_token interrupt) override {
    interrupt_ = std::move(interrupt);
  }
  // The call (0-based, as beforeCall counts) that blocks until it is interrupted (a download:
  // until it is cancelled); `entered` is set as it begins. For a worker on a thread of its own.
  std::size_t blockedCall = std::numeric_limits<std::size_t>::max();
  std::promise<void> entered;
  // False: a download runs to its end whatever the cancel hook says, as one that has all its
  // bytes by the time the cancel is asked for.
  bool honoursCancel = true;

  // In a status list: answered on every further try.
  static constexpr int kStatusForever = -404;

 private:
  Trace& trace_;
  std::deque<Answer> lists_;
  service::Reply document(const std::string& url) {
    if (auto doc = documents_.find(url); doc != documents_.end()) return doc->second();
    return service::Reply::fromBytes("%PDF " + url);
  }

  std::map<std::string, Answer> documents_;
  std::map<std::string, std::deque<int>> statuses_;
  std::map<std::size_t, std::function<void()>> hooks_;
  std::size_t calls_ = 0;
  std::atomic<bool> endNow_{false};
  std::function<bool()> cancelled_;
  std::stop_token interrupt_;
};

// What the fake sender should do; shared by the factory and every sender it makes.
struct SenderScript {
  std::set<std::string> failOn;  // documents processPdf refuses
  bool deactivateFails = false;
  std::string createFailure;  // non-empty: the factory throws this
  // The job id of every processPdf call, in order (filled by the senders).
  mutable std::vector<std::string> jobIds;
  // What deviceState answers, traced as "deviceState"; empty: the sender cannot tell.
  std::function<std::optional<DeviceState>()> device;
  // Runs inside every processPdf, after its trace line: a hand-over that takes its time.
  std::function<void()> whileProcessing;
};

class FakeSender : public Sender {
 public:
  FakeSender(Trace& trace, const SenderScript& script) : trace_(trace), script_(script) {}
  void processPdf(std::string_view document, std::string_view jobId) override {
    trace_.add(testing::processPdf(document));
    script_.jobIds.emplace_back(jobId);
    if (script_.whileProcessing) script_.whileProcessing();
    if (script_.failOn.count(std::string(document))) throw std::runtime_error("paper jam");
  }
  void deactivate() override {
    trace_.add(testing::deactivate());
    if (script_.deactivateFails) throw std::runtime_error("device unplugged");
  }
  std::optional<DeviceState> deviceState() override {
    if (!script_.device) return std::nullopt;
    trace_.add("deviceState");
    return script_.device();
  }

 private:
  Trace& trace_;
  const SenderScript& script_;
};

// Seams that record into the trace, with pauses and waits on `time`, which skips ahead: the
// idle wait behaves like quonEvent.wait() on a single thread: it returns when the flag is set,
// runs `whileIdle` (events arriving meanwhile) when it is not, and ends the script when nothing
// set it, since a real wait would block forever. A wait with a time-out returns instead, as
// the time passes.
inline WorkerDependencies recordingDependencies(Trace& trace, const SenderScript& script,
                                                std::function<void()>& whileIdle,
                                                time::SimulatedTime& time) {
  time.skipAhead({
      .onPause = [&trace](time::Seconds d) { trace.add(pause(static_cast<int>(d.count()))); },
      .onWait =
          [&trace, &whileIdle](std::optional<time::Seconds> timeout, const auto& ends) {
            if (ends()) {
              trace.add(waitAlreadySet());
              return;
            }
            trace.add(timeout ? waitTimed(timeout->count()) : waitIdle());
            if (whileIdle) std::exchange(whileIdle, nullptr)();
            if (!ends() && !timeout) throw EndOfScript{};
          },
  });
  return {
      .makeSender = [&trace, &script](const nlohmann::json& port) -> std::unique_ptr<Sender> {
        trace.add("create " + port.dump());
        if (!script.createFailure.empty()) throw std::runtime_error(script.createFailure);
        return std::make_unique<FakeSender>(trace, script);
      },
      .time = &time,
      .random = nullptr,
      .requestStop = [&trace](int status) { trace.add("requestStop " + std::to_string(status)); },
      .settings = {.pollInterval = std::nullopt},
      .senderPort = "spool",
      .journal = nullptr,
      // The scripted service keeps its documents in memory: nothing is made here.
      .downloads = std::make_shared<const service::DownloadFolder>("unused"),
  };
}

}  // namespace quonserver::testing
