// SPDX-License-Identifier: Apache-2.0
// quonserver-sandbox: runs the local back-end (serve) and drives a running one through its
// admin port (submit, jobs, requests, publish, faults, drop) or writes a relay configuration
// pointing at it (write-config).
#include <curl/curl.h>
#include <signal.h>
#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "tools/sandbox/admin_api.h"
#include "tools/sandbox/fault_switches.h"
#include "tools/sandbox/files.h"
#include "tools/sandbox/sandbox.h"

namespace fs = std::filesystem;
using nlohmann::json;
using quonserver::sandbox::Faults;
using quonserver::sandbox::Options;
using quonserver::sandbox::readFile;
using quonserver::sandbox::Sandbox;
using quonserver::sandbox::writeFile;

namespace {

// `serve` writes this file into the state folder, and every other sub-command reads it from there
// to find the admin port.
constexpr const char* kEndpointsFile = "endpoints.json";

// Lookup order: a non-empty XDG_STATE_HOME, then HOME/.local/state, then a relative
// "sandbox-state" in the working folder. An empty variable counts as unset.
fs::path defaultStateDir() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state)
    return fs::path(state) / "quonserver-sandbox";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".local" / "state" / "quonserver-sandbox";
  return "sandbox-state";
}

// What `serve` left in the state folder for the other sub-commands.
json readEndpoints(const fs::path& stateDir) {
  fs::path file = stateDir / kEndpointsFile;
  if (!fs::exists(file))
    throw std::runtime_error(
        "no running sandbox found: " + file.string() +
        " is missing (start `quonserver-sandbox serve` first, or pass --state-dir)");
  // Parsing without exceptions turns invalid JSON into a discarded value. That value is not an
  // object, so the "is not an endpoints file" error below reports it, instead of a parser
  // exception.
  json endpoints = json::parse(readFile(file), nullptr, false);
  if (!endpoints.is_object() || !endpoints.contains("adminUrl"))
    throw std::runtime_error(file.string() + " is not an endpoints file");
  return endpoints;
}

// libcurl write callback. Returning the full `size * count` tells libcurl that every byte was
// taken; returning less would make it abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to the admin port; throws with the URL and the service's own error text.
json adminCall(const std::string& adminUrl, const std::string& method, const std::string& path,
               const std::string& body = {}) {
  std::string url = adminUrl + path;
  // Owning the handle this way frees it on every throw path below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl initialisation failed");
  std::string reply;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // "*" turns off any proxy taken from the environment, so calls to the loopback admin URL go
  // straight to it.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // Connecting gets 5 seconds and the whole exchange 60 seconds, so a hung sandbox produces an
  // error rather than a hang.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  // Only POST and PUT send a body. The explicit size lets a binary document with NUL bytes, such
  // as a PDF, go out whole. libcurl reads the buffer during perform, and `body` is still alive
  // then.
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK)
    throw std::runtime_error(method + " " + url + ": " + curl_easy_strerror(rc) +
                             " (is `quonserver-sandbox serve` running?)");
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  json parsed = json::parse(reply, nullptr, false);
  // Any status other than 200 throws, other 2xx codes included. The service's "error" member is
  // preferred over the raw reply text.
  if (status != 200) {
    std::string why =
        parsed.is_object() && parsed.contains("error") ? parsed["error"].dump() : reply;
    throw std::runtime_error(method + " " + url + ": status " + std::to_string(status) + ": " +
                             why);
  }
  return parsed;
}

int serve(Options options, const std::string& writeCa) {
  // Signals are taken synchronously on this thread; the I/O thread inherits the mask.
  sigset_t signals;
  // The mask must be set before sandbox.start() creates the I/O thread, because a thread takes its
  // mask at creation. Otherwise that thread could receive the signal and the default action would
  // end the process without stop().
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Sandbox sandbox(options);
  sandbox.start();
  // The CA is copied only after start(), because start() creates or loads the certificates and
  // caFile() is empty before the first start.
  if (!writeCa.empty()) writeFile(writeCa, readFile(sandbox.caFile()));

  json endpoints = quonserver::sandbox::endpointsJson(sandbox);
  // The pid and the refresh token go into the endpoints file so that write-config can copy the
  // token into the relay configuration.
  endpoints["pid"] = ::getpid();
  endpoints["refreshToken"] = options.refreshToken;
  fs::path endpointsFile = options.stateDir / kEndpointsFile;
  // The file is written after start(), so ports given as 0 appear as the ports actually bound. Its
  // presence is what the other sub-commands take as a running sandbox.
  writeFile(endpointsFile, endpoints.dump(2) + "\n");
  std::cout << endpoints.dump() << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  std::cerr << "quonserver-sandbox: " << (received == SIGINT ? "SIGINT" : "SIGTERM") << ", stopping"
            << std::endl;
  sandbox.stop();
  std::error_code ignored;
  // Removing the file makes later sub-commands report that no sandbox is running, instead of
  // calling a closed port. A failed removal is ignored.
  fs::remove(endpointsFile, ignored);
  return 0;
}

json relayConfiguration(const json& endpoints, const std::string& spool, double retryStart,
                        double retryFactor, double retryMax) {
  // at() throws when "serverUrl" or "refreshToken" is absent; main's handler catches that. The
  // spool folder is stored under "port". The "logging" member follows the Python logging
  // dictConfig schema (version 1) and sends DEBUG and above to stdout.
  return {{"server", endpoints.at("serverUrl")},
          {"refreshToken", endpoints.at("refreshToken")},
          {"retryDelayStart", retryStart},
          {"retryDelayFactor", retryFactor},
          {"retryDelayMax", retryMax},
          {"port", spool},
          {"logging",
           {{"version", 1},
            {"formatters",
             {{"plain", {{"format", "%(asctime)s %(levelname)s %(name)s: %(message)s"}}}}},
            {"handlers",
             {{"console",
               {{"class", "logging.StreamHandler"},
                {"formatter", "plain"},
                {"level", "DEBUG"},
                {"stream", "ext://sys.stdout"}}}}},
            {"root", {{"level", "DEBUG"}, {"handlers", {"console"}}}}}}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Local back-end for quonserver: an HTTPS REST service, a WAMP v1 broker and an "
      "admin port, on loopback. Start it with `serve`; drive it from another terminal "
      "with the other sub-commands."};
  // Exactly one sub-command must be given.
  app.require_subcommand(1);
  // The default is computed before parsing so that --help can show it.
  std::string stateDir = defaultStateDir().string();
  app.add_option("--state-dir", stateDir,
                 "Folder holding the CA, the server certificate and the endpoints of the running "
                 "sandbox")
      ->capture_default_str();

  Options options;
  std::string writeCa;
  CLI::App* serveCmd = app.add_subcommand("serve", "Run the sandbox until SIGINT or SIGTERM");
  serveCmd->add_option("--host", options.host, "Address to listen on")->capture_default_str();
  // These port options record no default text. A value of 0 lets the system pick a free port,
  // which serve reports in the endpoints file.
  serveCmd->add_option("--https-port", options.httpsPort, "REST service port (0: any free port)");
  serveCmd->add_option("--ws-port", options.wsPort, "ws:// broker port (0: any free port)");
  serveCmd->add_option("--wss-port", options.wssPort, "wss:// broker port (0: any free port)");
  serveCmd->add_option("--admin-port", options.adminPort, "Admin HTTP port (0: any free port)");
  serveCmd->add_option("--expires-in", options.expiresIn, "Lifetime of access tokens, seconds")
      ->capture_default_str();
  serveCmd->add_option("--refresh-token", options.refreshToken, "Refresh token the service accepts")
      ->capture_default_str();
  serveCmd->add_option("--push-token", options.pushToken, "Token given by /getQuonToken")
      ->capture_default_str();
  serveCmd->add_option("--topic-prefix", options.topicPrefix, "websocketTopicPrefix advertised")
      ->capture_default_str();
  serveCmd->add_option("--write-ca", writeCa,
                       "Also write the CA certificate (PEM) to this file, e.g. conf/cacert.pem");
  // The flag is inverted into options.absoluteHrefs once `serve` is chosen.
  bool relativeHrefs = false;
  serveCmd->add_flag("--relative-hrefs", relativeHrefs,
                     "Give job links as paths, not absolute URLs");
  serveCmd->add_flag("--secure-websocket", options.secureWebsocket,
                     "Advertise the wss:// broker instead of ws://");

  std::vector<std::string> files;
  CLI::App* submitCmd =
      app.add_subcommand("submit", "Add one job per document file; prints the ids");
  submitCmd->add_option("FILE", files, "Document files (PDF)")
      ->required()
      ->check(CLI::ExistingFile);

  CLI::App* jobsCmd = app.add_subcommand("jobs", "List every job with its status history (JSON)");
  CLI::App* requestsCmd =
      app.add_subcommand("requests", "Show the log of REST requests received (JSON)");
  bool clearRequests = false;
  requestsCmd->add_flag("--clear", clearRequests, "Empty the log after showing it");
  CLI::App* publishCmd = app.add_subcommand("publish", "Send an event on the job topic now");
  CLI::App* dropCmd = app.add_subcommand("drop", "Drop every WebSocket connection now");

  std::vector<std::string> settings;
  bool resetFaults = false;
  CLI::App* faultsCmd = app.add_subcommand(
      "faults",
      "Show or change fault switches, e.g. `faults stall=true replyDelayMs=500 "
      "unavailableRate=0.3`. "
      "Switches: unavailableRate, unauthorizedCount, unauthorizedRate, tokenStatus, replyDelayMs, "
      "stall, stallDocuments, resetMidDocument, emptyDocuments, invalidJobList, headerTrickleMs, "
      "bodyTrickleMs, oversizedHeaderBytes, gzipBombBytes, dropIntervalMs, "
      "refuseWebsocket, "
      "omitSubprotocol, noWelcome, ignoreCra, refuseCra, silent, malformedEvents, binaryEvents");
  faultsCmd->add_option("NAME=VALUE", settings,
                        "Switches to change; VALUE is JSON (true, 0.5, 200)");
  faultsCmd->add_flag("--reset", resetFaults, "Turn every switch off first");

  std::string out, spool;
  double retryStart = 1, retryFactor = 2, retryMax = 30;
  CLI::App* configCmd = app.add_subcommand(
      "write-config", "Write a relay configuration file pointing at the running sandbox");
  configCmd->add_option("--out", out, "Configuration file to write")->required();
  configCmd->add_option("--spool", spool, "Spool folder given to the sender as \"port\"")
      ->required();
  configCmd->add_option("--retry-delay-start", retryStart, "retryDelayStart, seconds")
      ->capture_default_str();
  configCmd->add_option("--retry-delay-factor", retryFactor, "retryDelayFactor")
      ->capture_default_str();
  configCmd->add_option("--retry-delay-max", retryMax, "retryDelayMax, seconds")
      ->capture_default_str();

  // The macro returns from main on a parse error or after printing help.
  CLI11_PARSE(app, argc, argv);

  try {
    // `serve` needs neither libcurl nor an endpoints file, so it branches off before either is set
    // up.
    if (serveCmd->parsed()) {
      options.stateDir = stateDir;
      options.absoluteHrefs = !relativeHrefs;
      return serve(options, writeCa);
    }
    // Global libcurl setup happens once, before any easy handle is created in adminCall.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // If no `serve` has written its endpoints, this throws, and the handler below turns that into
    // exit status 1.
    json endpoints = readEndpoints(stateDir);
    std::string admin = endpoints["adminUrl"].get<std::string>();
    if (submitCmd->parsed()) {
      // Each file's bytes are posted as the raw body. Each output line is the new id, a tab and
      // the file name.
      for (const auto& file : files)
        std::cout << adminCall(admin, "POST", "/jobs", readFile(file))["id"].get<std::string>()
                  << "\t" << file << "\n";
    } else if (jobsCmd->parsed()) {
      std::cout << adminCall(admin, "GET", "/jobs").dump(2) << "\n";
    } else if (requestsCmd->parsed()) {
      std::cout << adminCall(admin, "GET", "/requests").dump(2) << "\n";
      if (clearRequests) adminCall(admin, "DELETE", "/requests");
    } else if (publishCmd->parsed()) {
      std::cout << adminCall(admin, "POST", "/publish").dump() << "\n";
    } else if (dropCmd->parsed()) {
      adminCall(admin, "POST", "/drop-websockets");
    } else if (faultsCmd->parsed()) {
      // With --reset the patch starts from a default-constructed Faults, so every switch is sent
      // at its default, and named settings then override single entries.
      json patch = resetFaults ? quonserver::sandbox::toJson(Faults{}) : json::object();
      for (const auto& setting : settings) {
        // The split is at the first '=', so a value may itself contain '='. A missing '=' or an
        // empty name is rejected.
        auto eq = setting.find('=');
        if (eq == std::string::npos || eq == 0)
          throw std::runtime_error("expected NAME=VALUE, got \"" + setting + "\"");
        json value = json::parse(setting.substr(eq + 1), nullptr, false);
        // A value that is not JSON is sent as a string. For example, "replyDelayMs=500" sends the
        // number 500, "stall=true" the boolean true, and "tokenStatus=abc" the string "abc".
        if (value.is_discarded()) value = setting.substr(eq + 1);
        patch[setting.substr(0, eq)] = value;
      }
      // With no settings and no --reset the patch is empty, so the switches are only read.
      // Otherwise the patch is posted and the reply shows the resulting switches.
      json current = patch.empty() ? adminCall(admin, "GET", "/faults")
                                   : adminCall(admin, "POST", "/faults", patch.dump());
      std::cout << current.dump(2) << "\n";
    } else if (configCmd->parsed()) {
      writeFile(
          out,
          relayConfiguration(endpoints, spool, retryStart, retryFactor, retryMax).dump(2) + "\n");
      std::cout << "wrote " << out << "\n";
    }
    return 0;
  } catch (const std::exception& e) {
    // Failures from every sub-command, such as HTTP, file or JSON errors, end here with one
    // message line and exit status 1.
    std::cerr << "quonserver-sandbox: " << e.what() << std::endl;
    return 1;
  }
}
