// SPDX-License-Identifier: Apache-2.0
#include "tests/e2e/relay_harness.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;
using nlohmann::json;

namespace quonserver::testing {

namespace {
// The libcurl write callback appends each chunk to the std::string given as CURLOPT_WRITEDATA. It
// returns the full byte count, because returning anything less makes curl abort the transfer with
// a write error.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
}  // namespace

std::string listenerAddress(const fs::path& logFile) {
  static const std::string kRecord = "Health and metrics listener on ";
  std::string address;
  eventually([&] {
    const std::string log = readFile(logFile);
    const auto at = log.find(kRecord);
    if (at == std::string::npos) return false;
    const auto from = at + kRecord.size();
    const auto end = log.find('\n', from);
    if (end == std::string::npos) return false;
    address = log.substr(from, end - from);
    return true;
  });
  return address;
}

// Never throws. When curl_easy_perform fails, the status stays 0 and any partial body is still
// returned. NOPROXY "*" keeps loopback requests away from a proxy named in the environment.
std::pair<long, std::string> httpGet(const std::string& url) {
  std::string body;
  long status = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return {status, body};
}

json adminCall(const std::string& url, const std::string& method, const std::string& body) {
  // The unique_ptr's deleter frees the handle on every path, including the throws below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  // Only POST sends a body; other methods go out through CUSTOMREQUEST with none. The explicit
  // size means a body holding NUL bytes is sent whole.
  if (method == "POST") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) throw std::runtime_error(url + ": " + curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    throw std::runtime_error(url + ": status " + std::to_string(status) + " " + reply);
  // A reply that is not JSON makes json::parse throw, just as a bad status does above.
  return json::parse(reply);
}

RelayHarness::RelayHarness(std::vector<std::string> sandboxArgs) {
  std::random_device rd;
  // The pid and a random number in the name keep concurrent test processes, and harnesses within
  // one process, out of each other's folders.
  dir_ = fs::temp_directory_path() /
         ("quon-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  relayDir_ = dir_ / "relay";
  spool_ = dir_ / "spool";
  fs::create_directories(relayDir_ / "conf");
  fs::create_directories(spool_);

  // The sandbox writes its CA certificate into the relay's conf folder, which is where the relay
  // configuration looks for it.
  std::vector<std::string> argv = {
      QUON_SANDBOX_BIN, "--state-dir", (dir_ / "sandbox").string(),
      "serve",          "--write-ca",  (relayDir_ / "conf" / "cacert.pem").string()};
  argv.insert(argv.end(), sandboxArgs.begin(), sandboxArgs.end());
  sandbox_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{argv, dir_, {}, dir_ / "sandbox.out", dir_ / "sandbox.err"});
  // The sandbox announces its endpoints as JSON on its first stdout line. The wait ends once that
  // line is complete, or early if the sandbox has exited without it. In that case endpoints_ stays
  // null and the constructor throws with the sandbox's stderr.
  bool up = eventually([&] {
    std::string out = sandbox_->stdoutText();
    auto nl = out.find('\n');
    if (nl == std::string::npos) return !sandbox_->running();
    endpoints_ = json::parse(out.substr(0, nl));
    return true;
  });
  if (!up || endpoints_.is_null())
    throw std::runtime_error("sandbox did not start: " + sandbox_->stderrText());
}

RelayHarness::~RelayHarness() {
  // The relay goes first, so it is stopped while the sandbox it talks to is still up. The sandbox
  // then gets SIGTERM and up to 5 s to exit.
  relay_.reset();
  if (sandbox_) {
    sandbox_->signal(SIGTERM);
    sandbox_->wait(std::chrono::seconds(5));
  }
  sandbox_.reset();
  std::error_code ignored;
  // Setting QUON_KEEP_E2E keeps the folder for inspection. Removal errors are ignored so the
  // destructor cannot throw.
  if (!::getenv("QUON_KEEP_E2E")) fs::remove_all(dir_, ignored);
}

json RelayHarness::defaultConfig() const {
  // Reads endpoints_ with at(), which throws if a key is missing. The retry delays run 0.1, 0.2,
  // 0.4, then are capped at 0.5.
  return {{"server", endpoints_.at("serverUrl")},
          {"refreshToken", endpoints_.at("refreshToken")},
          {"retryDelayStart", 0.1},
          {"retryDelayFactor", 2},
          {"retryDelayMax", 0.5},
          {"port", spool_.string()},
          {"logging",
           {{"version", 1},
            {"formatters", {{"line", {{"format", "%(levelname)s %(name)s %(message)s"}}}}},
            {"handlers",
             {{"file",
               {{"class", "logging.FileHandler"},
                {"formatter", "line"},
                {"level", "DEBUG"},
                {"filename", (relayDir_ / "relay.log").string()}}}}},
            {"root", {{"level", "WARNING"}, {"handlers", {"file"}}}}}}};
}

void RelayHarness::writeConfig(const json& config, const std::string& name) {
  // Overwrites any earlier file of that name and writes the JSON with a two-space indent.
  std::ofstream(relayDir_ / "conf" / name) << config.dump(2);
}

ChildProcess& RelayHarness::startRelay(std::vector<std::string> args, EnvironmentChanges env,
                                       fs::path stdoutFile) {
  std::vector<std::string> argv = {QUON_RELAY_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  if (stdoutFile.empty()) stdoutFile = relayDir_ / "relay.out";
  // Reassigning relay_ destroys the ChildProcess of any relay started before. Stderr always goes
  // to relay.err.
  relay_ = std::make_unique<ChildProcess>(
      ChildProcess::Options{argv, relayDir_, std::move(env), stdoutFile, relayDir_ / "relay.err"});
  return *relay_;
}

json RelayHarness::admin(const std::string& method, const std::string& path,
                         const std::string& body) const {
  return adminCall(endpoints_.at("adminUrl").get<std::string>() + path, method, body);
}

std::string RelayHarness::submit(const std::string& document) const {
  return admin("POST", "/jobs", document).at("id").get<std::string>();
}

json RelayHarness::job(const std::string& id) const {
  // Scans the full job list on every call; the first entry whose id matches is returned.
  for (const auto& j : admin("GET", "/jobs"))
    if (j.at("id") == id) return j;
  throw std::runtime_error("no job " + id);
}

bool RelayHarness::done(const std::string& id) const {
  json history = job(id).at("history");
  // An empty history counts as not done. Only the last status is compared, so earlier entries do
  // not matter.
  return !history.empty() && history.back().at("status") == "Done QUON";
}

json RelayHarness::requests() const {
  return admin("GET", "/requests");
}

std::vector<std::string> RelayHarness::requestPaths() const {
  std::vector<std::string> paths;
  for (const auto& r : requests()) paths.push_back(r.at("path").get<std::string>());
  return paths;
}

std::vector<fs::path> RelayHarness::spooled() const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(spool_))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

void waitSubscribed(RelayHarness& h) {
  // ASSERT_TRUE returns only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE. The
  // relay log is attached to the failure message.
  ASSERT_TRUE(eventually([&] {
    auto subs = h.status().at("wamp").at("subscriptions");
    return std::find(subs.begin(), subs.end(), h.endpoints().at("topic")) != subs.end();
  })) << readFile(h.logFile());
}

void waitForListRequest(RelayHarness& h) {
  ASSERT_TRUE(eventually([&] {
    auto paths = h.requestPaths();
    // Checks the sandbox's record of incoming requests, not the relay's own log.
    return std::find(paths.begin(), paths.end(), "/quonJobList") != paths.end();
  })) << readFile(h.logFile());
}

}  // namespace quonserver::testing
