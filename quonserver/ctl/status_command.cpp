// SPDX-License-Identifier: Apache-2.0
// Reads /status.json over plain HTTP on loopback and prints it for an operator's terminal.
#include "quonserver/ctl/status_command.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "quonserver/state/configuration.h"
#include "quonserver/text/duration_text.h"
#include "quonserver/text/outside_text.h"

namespace quonserver::ctl {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using nlohmann::json;

namespace {

// The body of a reply is bounded: a status of megabytes is not a relay's.
constexpr std::size_t kReplyLimit = 8 << 20;

// Failures of reaching the relay or of a missing listen address. runStatus prints each as one
// line.
class StatusFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Any text the relay sent, fit for a terminal.
std::string shown(const json& value) {
  // Null becomes empty, and the callers test for empty to leave optional parts out.
  if (value.is_null()) return {};
  // A string is shown as its text and any other value as its JSON text, both passed through
  // text::outsideText before reaching the terminal.
  return text::outsideText(value.is_string() ? value.get<std::string>() : value.dump(), 512);
}

// "2026-12-15T09:12:03Z" as "2026-12-15 09:12:03 UTC".
std::string when(const json& value) {
  std::string t = shown(value);
  // Only the exact 20-character form is reshaped. A time with fractions, such as
  // "2026-12-15T09:12:03.5Z" (22 characters), is shown unchanged.
  if (t.size() == 20 && t[10] == 'T') return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
  return t;
}

std::string listenAddress(const StatusOptions& options) {
  // --address wins and the configuration is not read at all.
  if (options.address) return *options.address;
  Configuration file;
  // A file that is missing or malformed throws ConfigError, which runStatus reports.
  file.load(options.config);
  auto listen = file.json().find("metricsListen");
  if (listen == file.json().end() || !listen->is_string())
    throw StatusFault(options.config +
                      ": no \"metricsListen\", so the relay serves no status (--address names "
                      "where it listens)");
  return listen->get<std::string>();
}

std::string fetch(const std::string& address, std::chrono::milliseconds timeout) {
  // Splitting at the last colon keeps an IPv6 host whole. For example, "[::1]:8080" gives the host
  // "[::1]" and the port "8080".
  const auto colon = address.rfind(':');
  // No colon, or an empty host such as ":8080", is refused before any network use.
  if (colon == std::string::npos || colon == 0)
    throw StatusFault("\"" + text::outsideText(address) + "\": expected host:port");
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // Brackets are stripped for the resolver; the Host header below keeps the address as it was
  // given.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(host, port, ec);
  // The lambda captures `ec` by reference, so each message carries the code of the step that just
  // failed.
  auto fail = [&](std::string_view step) {
    return StatusFault(fmt::format("http://{}/status.json: {}: {}", text::outsideText(address),
                                   step, ec.message()));
  };
  if (ec) throw fail("resolve");
  stream.expires_after(timeout);
  stream.connect(endpoints, ec);
  if (ec) throw fail("connect");

  // The 11 selects HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, "/status.json", 11};
  request.set(http::field::host, address);
  // The relay is asked to close the connection, so the read ends with this one reply.
  request.set(http::field::connection, "close");
  stream.expires_after(timeout);
  http::write(stream, request, ec);
  if (ec) throw fail("send");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is 8 << 20, which is 8388608 bytes. A longer body fails the read and is reported
  // under the step "read".
  parser.body_limit(kReplyLimit);
  http::read(stream, buffer, parser, ec);
  if (ec) throw fail("read");
  const auto& reply = parser.get();
  // Any answer other than 200 is reported with its status code.
  if (reply.result() != http::status::ok)
    throw StatusFault(
        fmt::format("http://{}/status.json: status {} (a relay older than the "
                    "status page answers 404)",
                    text::outsideText(address), reply.result_int()));
  return reply.body();
}

}  // namespace

// Each s.at() throws a json::exception on a missing key or wrong type. runStatus reports these as
// a reply it cannot read.
std::string statusText(const json& s, std::size_t jobCount) {
  std::string out;
  auto line = [&out](const std::string& text) { out += text + "\n"; };
  // uptimeSeconds must be a number; get<double> throws otherwise.
  line(fmt::format("quonserver {}, up {} (since {})", shown(s.at("version")),
                   text::durationText(s.at("uptimeSeconds").get<double>()), when(s.at("started"))));

  const json& push = s.at("push");
  std::string pushLine =
      "Push:      " + shown(push.at("state")) + " since " + when(push.at("since"));
  if (!push.at("proxy").is_null()) pushLine += " via proxy " + shown(push.at("proxy"));
  // A null or empty reason adds nothing, since shown gives empty text for both.
  if (!shown(push.at("reason")).empty()) pushLine += "; " + shown(push.at("reason"));
  if (!push.at("nextReconnect").is_null())
    pushLine += "; next attempt " + when(push.at("nextReconnect"));
  line(pushLine);

  const json& worker = s.at("worker");
  std::string workerLine = "Worker:    " + shown(worker.at("text"));
  // The step part appears only when the relay sent one.
  if (!worker.at("step").is_null()) workerLine += " (last status " + shown(worker.at("step")) + ")";
  line(workerLine);

  const json& device = s.at("device");
  // A null device leaves out the Device line entirely.
  if (!device.is_null()) {
    std::string reasons;
    // Reasons are joined with ", ", and no separator comes before the first.
    for (const auto& r : device.at("reasons")) reasons += (reasons.empty() ? "" : ", ") + shown(r);
    std::string deviceLine = "Device:    " + shown(device.at("state"));
    if (!reasons.empty()) deviceLine += " (" + reasons + ")";
    if (!shown(device.at("message")).empty()) deviceLine += ": " + shown(device.at("message"));
    line(deviceLine);
  }

  const json& journal = s.at("journal");
  if (!shown(journal.at("fault")).empty())
    line("Journal:   failing: " + shown(journal.at("fault")));
  const json& held = journal.at("heldBack");
  // An empty list prints "none" rather than 0.
  line(fmt::format("Held back: {}",
                   held.empty() ? std::string("none") : std::to_string(held.size())));
  if (!shown(journal.at("heldBackError")).empty())
    line("  cannot read them: " + shown(journal.at("heldBackError")));
  // One line per held-back job, with the release text exactly as the relay sent it.
  for (const auto& h : held)
    line(fmt::format("  job {} since {}, cut off {} times; release with: {}", shown(h.at("id")),
                     when(h.at("since")), shown(h.at("cutOffs")), shown(h.at("release"))));

  const json& jobs = s.at("jobs");
  // For example, --jobs 5 with 12 jobs reported gives "5 of 12" and shows the first five in the
  // relay's order.
  const std::size_t shownJobs = std::min(jobCount, jobs.size());
  line(fmt::format("Last jobs: {}", jobs.empty()
                                        ? std::string("none since the start")
                                        : fmt::format("{} of {}", shownJobs, jobs.size())));
  for (std::size_t i = 0; i < shownJobs; ++i) {
    const json& j = jobs[i];
    // A job with no statuses yet is shown as "started".
    std::string last = "started";
    if (!j.at("statuses").empty()) last = shown(j.at("statuses").back().at("status"));
    // A null outcome reads "under way" and null bytes read "no document". durationSeconds must be
    // a number.
    std::string row = fmt::format(
        "  {}  job {}  {}  {}  {}  last status {}", when(j.at("started")), shown(j.at("id")),
        j.at("outcome").is_null() ? std::string("under way") : shown(j.at("outcome")),
        j.at("bytes").is_null() ? std::string("no document") : shown(j.at("bytes")) + " bytes",
        text::durationText(j.at("durationSeconds").get<double>()), last);
    if (!shown(j.at("error")).empty()) row += ": " + shown(j.at("error"));
    line(row);
  }

  const json& records = s.at("records");
  // The heading and its lines appear only when there are records.
  if (!records.empty()) {
    line("Last warnings and errors:");
    for (const auto& r : records)
      line(fmt::format("  {} {} {}", when(r.at("at")), shown(r.at("level")),
                       shown(r.at("message"))));
  }
  return out;
}

int runStatus(const StatusOptions& options, std::ostream& out, std::ostream& err) {
  try {
    const std::string body = fetch(listenAddress(options), options.timeout);
    // A body that is not JSON throws parse_error, a json::exception, caught below.
    json status = json::parse(body);
    if (options.json) {
      // --json prints the parsed reply re-indented by two spaces and skips the text view.
      out << status.dump(2) << "\n";
    } else {
      out << statusText(status, options.jobs);
    }
    return 0;
  } catch (const StatusFault& e) {
    err << "quonctl: " << e.what() << "\n";
  } catch (const ConfigError& e) {
    err << "quonctl: " << e.what() << "\n";
  } catch (const json::exception& e) {
    err << "quonctl: the relay's /status.json is not what this quonctl reads: " << e.what() << "\n";
  }
  // Every fault caught here ends with status 1, after its line on `err`.
  return 1;
}

void addStatusCommand(CLI::App& app) {
  auto options = std::make_shared<StatusOptions>();
  // Set here so that the help text shows the relay's default configuration path.
  options->config = std::string(kDefaultConfigPath);
  CLI::App* status = app.add_subcommand("status", "Show what the running relay is doing");
  status
      ->add_option("--config", options->config,
                   "The relay's configuration, whose \"metricsListen\" says where to ask")
      ->capture_default_str();
  status->add_option("--address", options->address,
                     "Where the relay's metrics listener is (host:port), instead");
  status->add_option("--jobs", options->jobs, "How many of the last jobs to show")
      ->capture_default_str();
  status->add_flag("--json", options->json, "Print the relay's JSON as it came");
  status->callback([options] {
    // A nonzero status leaves through CLI::RuntimeError, whose exit code main returns; the message
    // has already been written to stderr.
    if (const int exitStatus = runStatus(*options, std::cout, std::cerr); exitStatus != 0)
      throw CLI::RuntimeError(exitStatus);
  });
}

}  // namespace quonserver::ctl
