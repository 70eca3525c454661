// The job worker. One pass: clear quonEvent, fetch the list, and for each job report
// "Downloading QUON", download, report "Sending QUON", hand over, report "Done QUON".
#include "quonserver/worker/quon_thread.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <thread>


#include "quonserver/logging/redaction.h"
#include "quonserver/text/python_values.h"

namespace quonserver {

namespace {

using nlohmann::json;
using service::Params;
using service::Reply;
using service::Requester;

enum class PassResult { jobsHandled, someJobsFailed, noJobs, failed };

// Enough of a value to recognise it in a log line; secrets masked.
constexpr std::size_t kPreviewLimit = 200;

std::string preview(const json& value) {
  return logging::redactedRepr(value, kPreviewLimit);
}

std::string preview(const Reply& reply) {
  if (reply.isJson()) return preview(reply.json());
  return text::reprBytes(reply.body(), kPreviewLimit);
}

std::string idText(const json& job) {
  return job.at("id").dump(-1, ' ', false, json::error_handler_t::replace);
}

class Pass {
 public:
  Pass(const logging::LoggerSlot& logger, Requester& requester, Sender& quonSender)
      : logger(logger), requester_(requester), quonSender_(quonSender) {}

  // Transport failures and an unusable list reply are thrown; job failures are logged here.
  PassResult run() {
    step_ = "fetching the job list";
    Params none;
    Reply quonJobs = requester_.get("/quonJobList", none, kJobListTimeout);
    if (quonJobs.length() == std::optional<std::size_t>(0)) return PassResult::noJobs;
    if (!quonJobs.isJson() || !quonJobs.json().is_array()) {
      step_ = "reading the job list";
      throw std::runtime_error("the job list reply is a " + quonJobs.typeName() +
                               ", not a list of jobs: " + preview(quonJobs));
    }
    const json& jobs = quonJobs.json();
    bool allHandled = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (!handleJob(jobs[i], i + 1, jobs.size())) allHandled = false;
    }
    return allHandled ? PassResult::jobsHandled : PassResult::someJobsFailed;
  }

  const std::string& step() const { return step_; }

 private:
  // False when the job was skipped or the sender failed on it.
  bool handleJob(const json& job, std::size_t position, std::size_t count) {
    if (!job.is_object()) return skip(position, count, "it is not an object: " + preview(job));
    if (!job.contains("id")) return skip(position, count, "it has no \"id\": " + preview(job));
    const std::string id = idText(job);

    reportStatus(job, "Downloading QUON");
    auto href = job.find("href");
    if (href == job.end()) return skip(position, count, "job " + id + " has no \"href\"");
    if (!href->is_string()) {
      return skip(position, count,
                  "the \"href\" of job " + id + " is not a string: " + preview(*href));
    }
    step_ = "downloading job " + id + " from " + href->get<std::string>();
    Params none;
    Reply pdf = requester_.get(href->get<std::string>(), none, kDocumentTimeout);
    if (!pdf.truth()) return true;  // nothing to send; the service lists the job again

    reportStatus(job, "Sending QUON");
    try {
      quonSender_.processPdf(pdf.body());
    } catch (const std::exception& e) {
      logger->error("Sender failed on job %s: %s", id, e.what());
      return false;
    }
    reportStatus(job, "Done QUON");
    return true;
  }

  void reportStatus(const json& job, const char* status) {
    step_ = std::string("reporting \"") + status + "\" for job " + idText(job);
    Params params{{"id", job.at("id")}, {"status", status}};
    requester_.get("/updjob", params);
  }

  bool skip(std::size_t position, std::size_t count, const std::string& why) {
    logger->error("Skipping job %d of %d in the job list: %s", position, count, why);
    return false;
  }

  const logging::LoggerSlot& logger;
  Requester& requester_;
  Sender& quonSender_;
  std::string step_;
};

}  // namespace

void QuonThread(ModuleState& state, Requester& requester, const WorkerDependencies& deps) {
  const logging::LoggerSlot& logger = state.logger;
  std::unique_ptr<Sender> quonSender;
  try {
    quonSender = deps.makeSender(state.config.value("port"));
  } catch (const std::exception& e) {
    logger->critical("Cannot create the sender: %s", e.what());
    deps.requestStop(1);
    return;
  }

  for (;;) {
    state.quonEvent.clear();
    Pass pass(logger, requester, *quonSender);
    PassResult result;
    try {
      result = pass.run();
    } catch (const std::exception& e) {
      logger->error("Job list pass failed while %s: %s; next pass in %d s", pass.step(), e.what(),
                    kPauseAfterFailure.count());
      result = PassResult::failed;
    }

    switch (result) {
      case PassResult::jobsHandled:
        break;
      case PassResult::someJobsFailed:
      case PassResult::failed:
        deps.sleep(kPauseAfterFailure);
        break;
      case PassResult::noJobs:
        try {
          quonSender->deactivate();
        } catch (const std::exception& e) {
          logger->error("Sender failed to deactivate: %s", e.what());
        }
        deps.waitForEvent(state.quonEvent);
        break;
    }
  }
}

void runWorkerThread(ModuleState& state, Requester& requester, const WorkerDependencies& deps) {
  logging::setThreadName("Thread-1");
  const logging::LoggerSlot& logger = state.logger;
  try {
    QuonThread(state, requester, deps);
  } catch (const std::exception& e) {
    logger->critical("Worker stopped: %s", e.what());
    deps.requestStop(1);
  } catch (...) {
    logger->critical("Worker stopped by an unknown failure");
    deps.requestStop(1);
  }
}

void startQuonThread(ModuleState& state, Requester& requester, WorkerDependencies deps) {
  std::thread([&state, &requester, deps = std::move(deps)] {
    runWorkerThread(state, requester, deps);
  }).detach();
}

}  // namespace quonserver
