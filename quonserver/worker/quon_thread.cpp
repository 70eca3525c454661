// SPDX-License-Identifier: Apache-2.0
// The job worker. One pass: clear quonEvent, fetch the list, and for each job report
// "Downloading QUON", download, report "Sending QUON", hand over, report "Done QUON".
#include "quonserver/worker/quon_thread.h"

#include <malloc.h>

#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quonserver/logging/redaction.h"
#include "quonserver/python27/python_values.h"
#include "quonserver/time/back_off.h"
#include "quonserver/worker/device_watch.h"
#include "quonserver/worker/exact_ids.h"
#include "quonserver/worker/hand_over_journal.h"
#include "quonserver/worker/job_list.h"
#include "quonserver/worker/step_reach.h"

namespace quonserver {

namespace {

using nlohmann::json;
using service::Params;
using service::Reply;
using service::Requester;

// nothingNew: every job was one the service keeps listing after its "Done QUON"; the worker
// waits as after an empty list instead of asking again at once. stopped: the relay asked the
// worker to stop, and the pass ended between two jobs. ended: a failure that reaches beyond
// its job ended the pass (Pass::failure). failed: the pass failed as a whole.
enum class PassResult { jobsHandled, someJobsFailed, noJobs, nothingNew, ended, failed, stopped };

// Enough of a value to recognise it in a log line; secrets masked, links without their query.
constexpr std::size_t kPreviewLimit = 200;
// Per-job records in one pass; the rest are counted in one summary record.
constexpr std::size_t kJobRecordLimit = 20;
// A job list from this size on gives its memory back to the system once the pass is over.
constexpr std::size_t kLargeList = std::size_t{1} << 20;
// Tries for a job's document before the job waits for a later pass.
constexpr int kDocumentAttempts = 3;

std::string preview(const json& value) {
  return logging::recordRepr(value, kPreviewLimit);
}

std::string idText(const json& job) {
  return job.at("id").dump(-1, ' ', false, json::error_handler_t::replace);
}

// Tells the observer that the step it was told of is over, also when the step throws.
class BusyAfter {
 public:
  explicit BusyAfter(RelayObserver& observer) : observer_(observer) {}
  BusyAfter(const BusyAfter&) = delete;
  BusyAfter& operator=(const BusyAfter&) = delete;
  ~BusyAfter() { observer_.busy(); }

 private:
  RelayObserver& observer_;
};

// Asks the device, on the record as a call of the sender (the watchdog's and the status line's
// view of the worker).
void askDevice(DeviceWatch& device, RelayObserver& observer) {
  observer.senderCallBegins({});
  BusyAfter call(observer);
  device.refresh();
}

// What the journal holds back, for operators. A journal that cannot be read leaves the last
// report standing: its failure shows where it matters, in the pass.
void reportHeldBack(HandOverJournal& handOvers, RelayObserver& observer) {
  try {
    observer.heldBack(handOvers.heldBack());
  } catch (const std::exception&) {
  }
}

class Pass {
 public:
  Pass(const logging::LoggerSlot& logger, Requester& requester, Sender& quonSender,
       DeviceWatch& device, RelayObserver& observer, HandOverJournal& handOvers,
       const service::DownloadFolder& downloads, std::stop_token stop)
      : logger(logger),
        requester_(requester),
        quonSender_(quonSender),
        device_(device),
        observer_(observer),
        handOvers_(handOvers),
        downloads_(downloads),
        stop_(std::move(stop)) {}

  // A job's failures are logged here and the pass goes on. A failure that reaches further (a
  // failure of the service's own endpoints: the list, a status report, the token endpoint; an
  // unusable list reply; a stop) ends the pass with PassResult::ended, and failure() says how
  // far it reaches. What no step claims is thrown.
  PassResult run() {
    step_ = "fetching the job list";
    StepResult<Reply> listed = attempt(Step::listing, [&] {
      observer_.requestBegins(RelayObserver::Seconds(kJobListTimeout));
      BusyAfter step(observer_);
      Params none;
      return requester_.get("/quonJobList", none, kJobListTimeout);
    });
    if (listed.failed()) return ended(listed.failure());
    const Reply& reply = listed.value();
    heldLargeList_ = reply.body().size() >= kLargeList;
    JobList quonJobs(reply);
    if (quonJobs.length() == std::optional<std::size_t>(0)) {
      if (auto failure = recordListing({})) return ended(*failure);
      return PassResult::noJobs;
    }
    if (!quonJobs.isList()) {
      step_ = "reading the job list";
      return ended({Reach::pass, "the job list reply is a " + quonJobs.typeName() +
                                     ", not a list of jobs: " + quonJobs.preview(kPreviewLimit)});
    }
    exactIds_ = exactIntegerIds(reply.body());
    // Jobs are decoded one at a time, twice: once for the ids the journal records, then for
    // handling, so that no decoded tree of the whole list is ever held.
    std::vector<std::string> ids;
    for (std::size_t i = 0; !quonJobs.atEnd(); ++i) {
      selectJob(i);
      const json job = quonJobs.next();
      if (job.is_object() && job.contains("id")) ids.push_back(currentId(job));
    }
    if (auto failure = recordListing(ids)) return ended(*failure);
    ids = {};
    quonJobs.restart();
    for (std::size_t i = 0; !quonJobs.atEnd(); ++i) {
      // Between two jobs is where a stop is taken: never inside a hand-over the journal marked.
      if (stop_.stop_requested()) return PassResult::stopped;
      selectJob(i);
      if (auto failure = handleJob(quonJobs.next(), i + 1, quonJobs.size())) return ended(*failure);
    }
    if (unrecorded_ > 0) {
      logger->error("%d more jobs in this pass were skipped or failed; their records are left out",
                    unrecorded_);
    }
    // A pass that only met empty documents would find the same jobs at once: pause as after a
    // failure.
    if (failed_ > 0 || (done_ == 0 && empty_ > 0)) return PassResult::someJobsFailed;
    if (done_ == 0 && stillListed_ > 0) return PassResult::nothingNew;
    return PassResult::jobsHandled;
  }

  const std::string& step() const { return step_; }
  bool heldLargeList() const { return heldLargeList_; }
  // What ended the pass, after run() said PassResult::ended.
  const StepFailure& failure() const { return *failure_; }

 private:
  PassResult ended(StepFailure failure) {
    failure_ = std::move(failure);
    return PassResult::ended;
  }

  // Makes the i-th job of the list the current one.
  void selectJob(std::size_t i) {
    auto exact = exactIds_.find(i);
    exactId_ = exact == exactIds_.end() ? nullptr : &exact->second;
  }

  // The current job's id as it is sent back and journalled; the job must have one.
  std::string currentId(const json& job) const { return exactId_ ? *exactId_ : idText(job); }

  // Which jobs the service lists now; a failure ends the pass before any job is handled.
  std::optional<StepFailure> recordListing(const std::vector<std::string>& ids) {
    step_ = "recording the job list in the delivery journal";
    auto failure = attempt(Step::recordingList, [&] { handOvers_.listed(ids); });
    if (!failure) {
      observer_.listingRecorded();
    } else if (failure->reach == Reach::pass) {
      observer_.journalFailed(failure->why);
    }
    return failure;
  }

  // A job's own failures end here; what comes back reaches further.
  std::optional<StepFailure> handleJob(const json& job, std::size_t position, std::size_t count) {
    if (!job.is_object()) {
      skip(position, count, "it is not an object: " + preview(job));
      return std::nullopt;
    }
    if (!job.contains("id")) {
      skip(position, count, "it has no \"id\": " + preview(job));
      return std::nullopt;
    }
    const std::string id = currentId(job);
    observer_.jobStarted(id);
    std::optional<StepFailure> failure = handleListedJob(job, id, position, count);
    if (!failure) return std::nullopt;
    switch (failure->reach) {
      case Reach::nothing:
        return std::nullopt;
      case Reach::job:
        fail(id, failure->why);
        return std::nullopt;
      // The job was not handed over and stays listed; the pass ends before the next one.
      case Reach::stop:
        leftForLater(id, failure->why);
        return std::nullopt;
      case Reach::pass:
      case Reach::relay:
        break;
    }
    return failure;
  }

  std::optional<StepFailure> handleListedJob(const json& job, const std::string& id,
                                             std::size_t position, std::size_t count) {
    const json& idValue = job.at("id");
    if (idValue.is_object() || idValue.is_array()) {
      return StepFailure{Reach::job, "its id is a " + std::string(idValue.type_name()) +
                                         ", which cannot be sent as a query value"};
    }
    if (auto failure = reportStatus(job, "Downloading QUON")) return failure;
    auto href = job.find("href");
    if (href == job.end()) {
      skip(position, count, "job " + id + " has no \"href\"");
      return std::nullopt;
    }
    if (!href->is_string()) {
      skip(position, count, "the \"href\" of job " + id + " is not a string: " + preview(*href));
      return std::nullopt;
    }
    step_ = "downloading job " + id;
    StepResult<service::Document> downloaded = download(href->get<std::string>());
    if (downloaded.failed()) return downloaded.failure();
    const service::Document& pdf = downloaded.value();
    if (!pdf.truth()) {
      ++empty_;  // nothing to send; the service lists the job again
      return std::nullopt;
    }
    // A stop that came while the document arrived: no hand-over begins after it.
    if (stop_.stop_requested()) return StepFailure{Reach::stop, "downloaded, not handed over"};

    if (auto failure = reportStatus(job, "Sending QUON")) return failure;
    StepResult<HandOverDecision> decision = attempt(Step::recordingHandOver, [&] {
      return handOvers_.beforeHandOver(id, href->get<std::string>(), pdf.bytes(), pdf.sha256());
    });
    if (decision.failed()) return decision.failure();
    switch (decision.value()) {
      case HandOverDecision::handOver:
        break;
      // The journal says this document was delivered: the service hears "Done QUON" as usual.
      case HandOverDecision::deliveredBefore:
        return reportDone(job, id);
      case HandOverDecision::stillListedAfterDone:
        if (auto failure = reportStatus(job, "Done QUON")) return failure;
        ++stillListed_;
        finished(JobOutcome::handled);
        return std::nullopt;
      // Fails with a record of its own.
      case HandOverDecision::heldBack:
        ++failed_;
        finished(JobOutcome::failed, handOvers_.heldBackReason());
        record("Job %s is not handed over: %s", id, handOvers_.heldBackReason());
        reportHeldBack(handOvers_, observer_);
        return std::nullopt;
    }
    // The sender refusing the document is the job's failure; the journal hears of it.
    auto refused = attempt(Step::handingOver, [&] {
      observer_.senderCallBegins(id);
      BusyAfter step(observer_);
      quonSender_.processPdf(pdf.bytes(), id);
      observer_.documentAccepted(pdf.bytes().size());
    });
    if (refused) {
      if (refused->reach != Reach::job) return refused;
      ++failed_;
      finished(JobOutcome::failed, refused->why);
      record("Sender failed on job %s: %s", id, refused->why);
      if (auto failure = journalAfterHandOver(id, [&] { handOvers_.afterFailedHandOver(id); }))
        return failure;
      askDevice(device_, observer_);
      return std::nullopt;
    }
    // Right after a hand-over the device is awake anyway: what it says now costs nothing extra.
    if (auto failure = journalAfterHandOver(id, [&] { handOvers_.afterHandOver(id); }))
      return failure;
    askDevice(device_, observer_);
    return reportDone(job, id);
  }

  // A download abandoned for a stop is nobody's failure.
  StepResult<service::Document> download(const std::string& href) {
    observer_.downloadBegins(RelayObserver::Seconds(kDocumentTimeout));
    BusyAfter step(observer_);
    Params none;
    return attempt(Step::downloading, [&] {
      return requester_.getBounded(href, none, kDocumentTimeout, kDocumentAttempts, downloads_);
    });
  }

  std::optional<StepFailure> reportDone(const json& job, const std::string& id) {
    if (auto failure = reportStatus(job, "Done QUON")) return failure;
    handOvers_.afterDone(id);
    ++done_;
    finished(JobOutcome::handled);
    return std::nullopt;
  }

  // Once the sender has had the document, a journal that cannot be written must not hold back
  // "Done QUON": without it the service offers the job again and it would be delivered twice.
  // The failure still counts, so the pass ends with the pause.
  template <typename Write>
  std::optional<StepFailure> journalAfterHandOver(const std::string& id, Write write) {
    auto failure = attempt(Step::recordingAfterHandOver, write);
    if (!failure || failure->reach != Reach::nothing) return failure;
    ++failed_;
    record("Job %s: its journal entry could not be updated: %s", id, failure->why);
    return std::nullopt;
  }

  // The service's own endpoint: a failure here is not the job's, so it ends the pass.
  std::optional<StepFailure> reportStatus(const json& job, const char* status) {
    step_ = std::string("reporting \"") + status + "\" for job " + currentId(job);
    // An id beyond 64-bit integers goes back as the digits it came with (a string is sent as
    // its text), not as the double the decoder made of it.
    Params params{{"id", exactId_ ? json(*exactId_) : job.at("id")}, {"status", status}};
    observer_.requestBegins(RelayObserver::Seconds(kStatusUpdateTimeout));
    BusyAfter step(observer_);
    auto reported = attempt(Step::reportingStatus,
                            [&] { requester_.get("/updjob", params, kStatusUpdateTimeout); });
    if (!reported) observer_.jobStatusReported(status);
    return reported;
  }

  // A malformed job fails the pass like any other failed job.
  void skip(std::size_t position, std::size_t count, const std::string& why) {
    ++failed_;
    finished(JobOutcome::skipped, why);
    record("Skipping job %d of %d in the job list: %s", position, count, why);
  }

  // The relay is stopping: the job was not handed over and stays listed. Neither failed nor
  // handled, so it is not counted.
  void leftForLater(const std::string& id, const std::string& why) {
    logger->info("Job %s stays listed, the relay is stopping: %s", id, why);
  }

  void fail(const std::string& id, const std::string& why) {
    ++failed_;
    finished(JobOutcome::failed, why);
    record("Job %s failed, it stays listed for a later pass: %s", id, why);
  }

  void finished(JobOutcome outcome, const std::string& error = {}) {
    observer_.jobFinished(outcome, error);
  }

  template <typename... Args>
  void record(logging::Template format, const Args&... args) {
    if (recorded_ >= kJobRecordLimit) {
      ++unrecorded_;
      return;
    }
    ++recorded_;
    logger->error(format, args...);
  }

  const logging::LoggerSlot& logger;
  Requester& requester_;
  Sender& quonSender_;
  DeviceWatch& device_;
  RelayObserver& observer_;
  HandOverJournal& handOvers_;
  const service::DownloadFolder& downloads_;
  const std::stop_token stop_;
  std::string step_;
  bool heldLargeList_ = false;
  std::map<std::size_t, std::string> exactIds_;
  const std::string* exactId_ = nullptr;  // the current job's, when it has one
  std::size_t done_ = 0;
  std::size_t empty_ = 0;
  std::size_t stillListed_ = 0;
  std::size_t failed_ = 0;
  std::size_t recorded_ = 0;
  std::size_t unrecorded_ = 0;
  std::optional<StepFailure> failure_;
};

// Waits for the wake flag, at most the fallback poll's interval. While the device shows a
// problem it is asked again every kDeviceRecheck of the wait, so that operators see it recover
// without a job; a device that is fine is left alone.
void waitForWork(ModuleState& state, const WorkerDependencies& deps, DeviceWatch& device,
                 RelayObserver& observer, const std::stop_token& stop) {
  std::optional<time::Seconds> left = deps.settings.pollInterval;
  while (device.troubled() && !stop.stop_requested() && (!left || *left > kDeviceRecheck)) {
    {
      observer.waiting();
      BusyAfter wait(observer);
      if (state.quonEvent.waitFor(*deps.time, time::Seconds(kDeviceRecheck), stop)) return;
    }
    if (left) *left -= kDeviceRecheck;
    if (stop.stop_requested()) return;
    askDevice(device, observer);
  }
  observer.waiting();
  BusyAfter wait(observer);
  state.quonEvent.waitFor(*deps.time, left, stop);
}

}  // namespace

void QuonThread(ModuleState& state, Requester& requester, const WorkerDependencies& deps,
                RelayObserver& observer, std::stop_token stop, std::stop_token cut) {
  const logging::LoggerSlot& logger = state.logger;
  std::unique_ptr<Sender> quonSender;
  try {
    quonSender = deps.makeSender(deps.senderPort);
  } catch (const std::exception& e) {
    logger->critical("Cannot create the sender: %s", e.what());
    deps.requestStop(1);
    return;
  }

  if (!deps.downloads) throw std::logic_error("the worker has no folder for its downloads");
  if (!deps.time) throw std::logic_error("the worker has no time source");
  // A stop abandons a download under way: nothing of it has reached the device yet.
  requester.cancelDownloadsWhen([stop] { return stop.stop_requested(); });
  // The requester outlives the worker; what it is left with must not name this worker's stop.
  struct Interrupt {
    Requester& requester;
    ~Interrupt() {
      requester.cancelDownloadsWhen({});
      requester.interruptRequestsWith({});
    }
  } interrupt{requester};
  requester.interruptRequestsWith(cut);
  HandOverJournal handOvers(deps.journal.get(), logger, deps.journalLock);
  DeviceWatch device(*quonSender, deps.deviceStateReported);
  time::BackOff pauseAfterFailure(
      time::BackOffFigures::fixed(kPauseAfterFailure, deps.settings.retryDelayJitter), deps.random);
  bool settled = true;
  reportHeldBack(handOvers, observer);
  while (!stop.stop_requested()) {
    state.quonEvent.clear();
    // Drawn once for a failed pass: what the error says is what the worker waits.
    std::optional<time::Seconds> pause;
    auto pauseLength = [&] { return pause ? *pause : *(pause = pauseAfterFailure.next()); };
    Pass pass(logger, requester, *quonSender, device, observer, handOvers, *deps.downloads, stop);
    StepResult<PassResult> ran = attempt(Step::pass, [&] { return pass.run(); });
    PassResult result = ran.failed() ? PassResult::ended : ran.value();
    if (result == PassResult::ended) {
      const StepFailure& failure = ran.failed() ? ran.failure() : pass.failure();
      switch (failure.reach) {
        // Another relay may hold the journal now.
        case Reach::relay:
          logger->critical("Worker stopped: %s", failure.why);
          deps.requestStop(1);
          return;
        // The stop's bound has passed: not a failure of the service's.
        case Reach::stop:
          logger->info("Job list pass ended while %s, the relay is stopping: %s", pass.step(),
                       failure.why);
          result = PassResult::stopped;
          break;
        case Reach::nothing:
        case Reach::job:
        case Reach::pass:
          logger->error("Job list pass failed while %s: %s; next pass in %g s", pass.step(),
                        failure.why, pauseLength().count());
          result = PassResult::failed;
          break;
      }
    }
    // A large list reply, or one refused at the cap, leaves freed pages that malloc keeps for
    // later unless told to give them back.
    if (result == PassResult::failed || pass.heldLargeList()) ::malloc_trim(0);
    if (result != PassResult::failed && result != PassResult::stopped) observer.passCompleted();
    reportHeldBack(handOvers, observer);
    settled = result != PassResult::jobsHandled;
    if (settled) handOvers.settle();

    switch (result) {
      case PassResult::jobsHandled:
      case PassResult::stopped:
      case PassResult::ended:  // made failed or stopped above
        break;
      case PassResult::someJobsFailed:
      case PassResult::failed: {
        observer.paused(pauseLength());
        BusyAfter busy(observer);
        deps.time->sleepFor(pauseLength(), stop);
        break;
      }
      case PassResult::noJobs:
      case PassResult::nothingNew: {
        try {
          observer.senderCallBegins({});
          BusyAfter call(observer);
          if (device.troubled()) device.refresh();
          quonSender->deactivate();
        } catch (const std::exception& e) {
          logger->error("Sender failed to deactivate: %s", e.what());
        }
        waitForWork(state, deps, device, observer, stop);
        break;
      }
    }
  }
  // Marks of jobs reported done since the last write reach the file before the worker ends.
  if (!settled) handOvers.settle();
}

void runWorkerThread(ModuleState& state, Requester& requester, const WorkerDependencies& deps,
                     RelayObserver& observer, std::stop_token stop, std::stop_token cut) {
  logging::setThreadName("Thread-1");
  const logging::LoggerSlot& logger = state.logger;
  try {
    QuonThread(state, requester, deps, observer, std::move(stop), std::move(cut));
  } catch (const std::exception& e) {
    logger->critical("Worker stopped: %s", e.what());
    deps.requestStop(1);
  } catch (...) {
    logger->critical("Worker stopped by an unknown failure");
    deps.requestStop(1);
  }
}

WorkerThread::WorkerThread(ModuleState& state, Requester& requester, WorkerDependencies deps,
                           RelayObserver& observer) {
  std::promise<void> returned;
  returned_ = returned.get_future();
  thread_ = std::thread([&state, &requester, &observer, deps = std::move(deps),
                         returned = std::move(returned), stop = stop_.get_token(),
                         cut = cut_.get_token()]() mutable {
    runWorkerThread(state, requester, deps, observer, std::move(stop), std::move(cut));
    returned.set_value();
  });
}

WorkerThread::~WorkerThread() {
  stop_.request_stop();
  cut_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool WorkerThread::stop(std::chrono::milliseconds grace) {
  stop_.request_stop();
  return joinWithin(grace);
}

bool WorkerThread::cut(std::chrono::milliseconds within) {
  stop_.request_stop();
  cut_.request_stop();
  return joinWithin(within);
}

bool WorkerThread::joinWithin(std::chrono::milliseconds within) {
  if (!thread_.joinable()) return true;
  if (returned_.wait_for(within) != std::future_status::ready) return false;
  thread_.join();
  return true;
}

std::unique_ptr<WorkerThread> startQuonThread(ModuleState& state, Requester& requester,
                                              WorkerDependencies deps, RelayObserver& observer) {
  return std::make_unique<WorkerThread>(state, requester, std::move(deps), observer);
}

}  // namespace quonserver
