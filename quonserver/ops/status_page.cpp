// SPDX-License-Identifier: Apache-2.0
// Gathers the status facts into JSON and renders the page from it.
#include "quonserver/ops/status_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <ctime>

#include "quonserver/text/duration_text.h"
#include "quonserver/text/outside_text.h"
#include "quonserver/text/url_text.h"

namespace quonserver::ops {

using nlohmann::json;

namespace {

// Ids, reasons and messages on the page are bounded more tightly than in a record.
constexpr std::size_t kTextLimit = 2048;

// Any text that came from outside: valid UTF-8, no control characters, bounded.
std::string shown(std::string_view raw) {
  // Outside strings in the JSON are bounded to kTextLimit here, before the HTML layer escapes
  // them.
  return text::outsideText(raw, kTextLimit);
}

// UTC, to the second: "2026-12-15T09:12:03Z".
std::string isoTime(time::WallTime t) {
  // to_time_t drops the fraction of a second; gmtime_r writes into a local tm rather than shared
  // static storage, and the 32-byte buffer holds the 20-character result with its terminator.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

double secondsOf(time::Duration d) {
  // Rounds to hundredths: 2.416 s becomes 241.6, rounds to 242 and returns 2.42.
  return std::round(std::chrono::duration<double>(d).count() * 100) / 100;
}

json jobJson(const JobRecord& job) {
  // Bytes and outcome become JSON null when absent; a null outcome is what the page shows as under
  // way.
  json statuses = json::array();
  for (const auto& s : job.statuses)
    statuses.push_back({{"status", shown(s.status)}, {"at", isoTime(s.at)}});
  return {{"id", shown(job.id)},
          {"started", isoTime(job.started)},
          {"statuses", std::move(statuses)},
          {"bytes", job.bytes ? json(*job.bytes) : json(nullptr)},
          {"durationSeconds", secondsOf(job.duration)},
          {"outcome", job.outcome ? json(std::string(toString(*job.outcome))) : json(nullptr)},
          {"error", shown(job.error)}};
}

// HTML text and attribute values alike.
std::string esc(std::string_view s) {
  // Escaping these five characters covers element text and double- or single-quoted attribute
  // values; every other byte, UTF-8 included, is copied unchanged.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string str(const json& v) {
  // Strings come out without quotes, null as empty text, and anything else as its JSON text, so
  // the number 163840 becomes "163840".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// "2026-12-15T09:12:03Z" as "2026-12-15 09:12:03 UTC".
std::string when(const json& v) {
  std::string t = str(v);
  // Only the exact 20-character shape isoTime produces, with T at index 10, is rearranged:
  // characters 0 to 9 keep the date and 11 to 18 the time; any other text comes back unchanged.
  if (t.size() == 20 && t[10] == 'T') return t.substr(0, 10) + " " + t.substr(11, 8) + " UTC";
  return t;
}

std::string timeOfDay(const json& v) {
  std::string t = str(v);
  // Keeps just the hh:mm:ss part of the same shape, for the times listed beside a job.
  if (t.size() == 20 && t[10] == 'T') return t.substr(11, 8);
  return t;
}

std::string uptime(long long seconds) {
  // Under a minute the count itself is shown, as in "42 s"; from 60 up durationText takes over.
  return seconds < 60 ? fmt::format("{} s", seconds)
                      : text::durationText(static_cast<double>(seconds));
}

// On a phone each table row becomes a card of "label: value" lines.
constexpr std::string_view kStyle = R"(
body{font-family:system-ui,sans-serif;margin:0 auto;padding:0.5em 1em;max-width:72em;line-height:1.35}
h1{font-size:1.3em;margin:0.3em 0}h2{font-size:1.1em;margin:1.2em 0 0.4em}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;vertical-align:top;padding:0.2em 0.5em;border-bottom:1px solid #ddd}
td,dd,code{overflow-wrap:anywhere}
.bad{color:#a00;font-weight:bold}.ok{color:#070}.meta{color:#555;font-size:0.9em}
dl{display:grid;grid-template-columns:max-content 1fr;gap:0.1em 1em;margin:0}
dt{font-weight:bold}dd{margin:0}
@media (max-width:40em){
table,tbody,tr,td{display:block;width:auto}tr:first-child{display:none}
tr{border-bottom:2px solid #ccc;padding:0.3em 0}td{border:0;padding:0.1em 0}
td::before{content:attr(data-label) ": ";font-weight:bold}td:empty{display:none}
}
)";

// One table cell, labelled for the phone layout; `html` is already escaped.
std::string cell(std::string_view label, std::string_view html, std::string_view cls = {}) {
  // The label goes into the attribute unescaped, so callers pass fixed labels; an empty class
  // leaves the class attribute out.
  return fmt::format("<td data-label=\"{}\"{}>{}</td>", label,
                     cls.empty() ? std::string() : fmt::format(" class=\"{}\"", cls), html);
}

}  // namespace

// Traces: the JSON text "abc" gives quonctl release abc; the JSON number 7 gives quonctl release
// 7; the JSON string "7" keeps its quotes, since 7 would read as a number, and gives quonctl
// release '"7"'.
std::string releaseCommand(std::string_view jobIdJson) {
  std::string id(jobIdJson);
  // With exceptions off, text that is not JSON yields a discarded value, and the argument is then
  // used as it stands.
  json parsed = json::parse(jobIdJson, nullptr, false);
  // A string id goes as its text, unless that text would be read as another JSON value (7,
  // true, "x"): then as the JSON string itself, quotes and all.
  if (!parsed.is_discarded() && parsed.is_string() && !parsed.get<std::string>().empty() &&
      json::parse(parsed.get<std::string>(), nullptr, false).is_discarded())
    id = parsed.get<std::string>();
  // Only a non-empty id made of letters, digits and the listed punctuation goes bare; an empty id
  // falls through and becomes ''.
  bool plain = !id.empty();
  for (unsigned char c : id)
    if (!(std::isalnum(c) ||
          std::string_view("._-:@%+=,/").find(static_cast<char>(c)) != std::string_view::npos))
      plain = false;
  if (plain) return "quonctl release " + id;
  std::string quoted = "'";
  // Inside single quotes the shell takes everything literally, so each embedded quote closes the
  // string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : id) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "quonctl release " + quoted + "'";
}

json statusJson(const StatusFacts& f) {
  const auto& p = f.push;
  json push = {
      {"state", p.state},
      {"since", isoTime(p.since)},
      {"reason", shown(p.reason)},
      {"proxy", p.proxy ? json(text::urlForLog(*p.proxy)) : json(nullptr)},
      {"nextReconnect", p.nextReconnect ? json(isoTime(*p.nextReconnect)) : json(nullptr)}};

  // job, step and bytes start as null and are filled only from what the current job has recorded.
  json worker = {{"state", std::string(toString(f.worker.state))},
                 {"forSeconds", secondsOf(f.workerFor)},
                 {"text", shown(f.workerText)},
                 {"job", nullptr},
                 {"step", nullptr},
                 {"bytes", nullptr}};
  if (f.currentJob) {
    worker["job"] = shown(f.currentJob->id);
    if (!f.currentJob->statuses.empty())
      worker["step"] = shown(f.currentJob->statuses.back().status);
    if (f.currentJob->bytes) worker["bytes"] = *f.currentJob->bytes;
  }
  // During a download the live received count replaces the job's recorded bytes, and is set even
  // without a current job, though the page shows bytes only under a job.
  if (f.worker.state == WorkerState::download) worker["bytes"] = f.worker.received;

  json device = nullptr;
  if (f.device) {
    json reasons = json::array();
    for (const auto& r : f.device->reasons) reasons.push_back(shown(r));
    device = {{"state", shown(f.device->state)},
              {"reasons", std::move(reasons)},
              {"message", shown(f.device->message)}};
  }

  json held = json::array();
  // Each held-back job carries the paste-ready release command for its id; links go through
  // urlForLog before being bounded.
  for (const auto& h : f.heldBack)
    held.push_back({{"id", shown(h.id)},
                    {"link", shown(text::urlForLog(h.link))},
                    {"since", isoTime(h.since)},
                    {"cutOffs", h.cutOffs},
                    {"release", shown(releaseCommand(h.id))}});

  json jobs = json::array();
  for (const auto& job : f.jobs) jobs.push_back(jobJson(job));

  json records = json::array();
  for (const auto& r : f.records)
    records.push_back({{"at", isoTime(r.at)},
                       {"level", shown(r.level)},
                       {"logger", shown(r.logger)},
                       {"message", shown(r.message)}});

  // Uptime is clamped at 0, so a wall clock set back before the start time shows 0 rather than a
  // negative count.
  return {{"version", shown(f.version)},
          {"now", isoTime(f.now)},
          {"started", isoTime(f.started)},
          {"uptimeSeconds",
           std::max<long long>(
               0, std::chrono::duration_cast<std::chrono::seconds>(f.now - f.started).count())},
          {"push", std::move(push)},
          {"worker", std::move(worker)},
          {"device", std::move(device)},
          {"journal",
           {{"fault", shown(f.journalFault)},
            {"heldBack", std::move(held)},
            {"heldBackError", shown(f.heldBackError)}}},
          {"jobs", std::move(jobs)},
          {"records", std::move(records)}};
}

// Renders only from statusJson's shape: s.at throws nlohmann's out_of_range when a key is missing,
// and every value reaches the page through esc, apart from cells built as markup here.
std::string statusHtml(const json& s, int refreshSeconds) {
  std::string h;
  // The 16 KiB reserve only saves early reallocations; a longer page simply grows the string.
  h.reserve(16384);
  auto add = [&h](std::string_view piece) { h += piece; };
  const json& push = s.at("push");
  const json& worker = s.at("worker");
  const json& device = s.at("device");
  const json& journal = s.at("journal");

  add("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n");
  add(fmt::format("<meta http-equiv=\"refresh\" content=\"{}\">\n", refreshSeconds));
  add("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
  // An empty data URL as the icon keeps the browser from requesting a favicon from the server.
  add("<link rel=\"icon\" href=\"data:,\">\n<title>quonserver status</title>\n<style>");
  add(kStyle);
  add("</style>\n</head>\n<body>\n");
  add(fmt::format("<h1>quonserver {}</h1>\n", esc(str(s.at("version")))));
  add(
      fmt::format("<p class=\"meta\">Up {} (since {}); as of {}; this page reloads every {} s; the "
                  "same facts as JSON: <a href=\"/status.json\">/status.json</a></p>\n",
                  esc(uptime(s.at("uptimeSeconds").get<long long>())), esc(when(s.at("started"))),
                  esc(when(s.at("now"))), refreshSeconds));

  // Push channel.
  const std::string state = str(push.at("state"));
  add("<h2>Push channel</h2>\n<dl>\n");
  // Only the exact state "subscribed" is marked ok; connecting counts as bad as disconnected does.
  add(fmt::format("<dt>State</dt><dd id=\"push-state\" class=\"{}\">{}</dd>\n",
                  state == "subscribed" ? "ok" : "bad", esc(state)));
  add(fmt::format("<dt>Since</dt><dd>{}</dd>\n", esc(when(push.at("since")))));
  // The Why line appears only when there is a reason, which the push snapshot fills only for a
  // disconnected session.
  if (!str(push.at("reason")).empty())
    add(fmt::format("<dt>Why</dt><dd>{}</dd>\n", esc(str(push.at("reason")))));
  add(fmt::format("<dt>Proxy</dt><dd>{}</dd>\n",
                  push.at("proxy").is_null() ? "none (direct)" : esc(str(push.at("proxy")))));
  if (!push.at("nextReconnect").is_null())
    add(fmt::format("<dt>Next attempt</dt><dd>{}</dd>\n", esc(when(push.at("nextReconnect")))));
  add("</dl>\n");

  // Worker.
  add("<h2>Worker</h2>\n<dl>\n");
  add(fmt::format("<dt>Now</dt><dd id=\"worker\">{}</dd>\n", esc(str(worker.at("text")))));
  // Job, last status and bytes appear only while a job is current.
  if (!worker.at("job").is_null()) {
    add(fmt::format("<dt>Job</dt><dd>{}</dd>\n", esc(str(worker.at("job")))));
    if (!worker.at("step").is_null())
      add(fmt::format("<dt>Last status</dt><dd>{}</dd>\n", esc(str(worker.at("step")))));
    if (!worker.at("bytes").is_null())
      add(fmt::format("<dt>Bytes so far</dt><dd>{}</dd>\n", esc(str(worker.at("bytes")))));
  }
  add("</dl>\n");

  // Device.
  if (!device.is_null()) {
    const std::string deviceState = str(device.at("state"));
    // Only "stopped" and "unreachable" mark the device bad; any other state, an empty one
    // included, shows as ok.
    const bool down = deviceState == "stopped" || deviceState == "unreachable";
    add("<h2>Device</h2>\n<dl>\n");
    add(fmt::format("<dt>State</dt><dd id=\"device-state\" class=\"{}\">{}</dd>\n",
                    down ? "bad" : "ok", esc(deviceState)));
    std::string reasons;
    for (const auto& r : device.at("reasons")) reasons += (reasons.empty() ? "" : ", ") + str(r);
    if (!reasons.empty()) add(fmt::format("<dt>Reasons</dt><dd>{}</dd>\n", esc(reasons)));
    if (!str(device.at("message")).empty())
      add(fmt::format("<dt>Message</dt><dd>{}</dd>\n", esc(str(device.at("message")))));
    add("</dl>\n");
  }

  // Delivery journal: what stops delivery, what is held back.
  if (!str(journal.at("fault")).empty())
    add(fmt::format("<h2>Delivery journal</h2>\n<p class=\"bad\">Failing: {}</p>\n",
                    esc(str(journal.at("fault")))));
  const json& held = journal.at("heldBack");
  // The heading and its count appear even at zero, so a read error can sit above "None.".
  add(fmt::format("<h2 id=\"held-back\">Held-back jobs ({})</h2>\n", held.size()));
  if (!str(journal.at("heldBackError")).empty())
    add(fmt::format("<p class=\"bad\">Cannot read them: {}</p>\n",
                    esc(str(journal.at("heldBackError")))));
  if (held.empty()) {
    add("<p>None.</p>\n");
  } else {
    add("<p>Each is handed over again once released; the device may then receive it twice. "
        "Release one with the command beside it.</p>\n<table>\n"
        "<tr><th>Job</th><th>Held back since</th><th>Cut off</th><th>Link</th><th>Release "
        "with</th></tr>\n");
    for (const auto& j : held)
      add("<tr>" + cell("Job", esc(str(j.at("id")))) +
          cell("Held back since", esc(when(j.at("since")))) +
          cell("Cut off", esc(str(j.at("cutOffs"))) + " times") +
          cell("Link", esc(str(j.at("link")))) +
          cell("Release with", "<code>" + esc(str(j.at("release"))) + "</code>") + "</tr>\n");
    add("</table>\n");
  }

  // The last jobs.
  const json& jobs = s.at("jobs");
  add(fmt::format("<h2>Last jobs ({})</h2>\n", jobs.size()));
  if (jobs.empty()) {
    add("<p>None since the start.</p>\n");
  } else {
    add("<table id=\"jobs\">\n<tr><th>Job</th><th>Statuses</th><th>Size"
        "</th><th>Took</th><th>Outcome</th><th>Error</th></tr>\n");
    for (const auto& j : jobs) {
      // Each status piece is escaped as it is appended, because the cell joins them with raw br
      // markup and is passed on as already escaped.
      std::string statuses = "started " + timeOfDay(j.at("started"));
      for (const auto& st : j.at("statuses"))
        statuses += "<br>" + esc(str(st.at("status"))) + " " + esc(timeOfDay(st.at("at")));
      // A job without an outcome is still running: it shows as under way with no class, handled as
      // ok, and anything else as bad.
      const std::string outcome =
          j.at("outcome").is_null() ? std::string("under way") : str(j.at("outcome"));
      // The em dash for an unknown size is markup and so is not escaped; durationSeconds, rounded
      // to hundredths by secondsOf, goes back into words through durationText.
      add("<tr>" + cell("Job", esc(str(j.at("id")))) + cell("Statuses", statuses) +
          cell("Size", j.at("bytes").is_null() ? std::string("&mdash;")
                                               : esc(str(j.at("bytes")) + " bytes")) +
          cell("Took", esc(text::durationText(j.at("durationSeconds").get<double>()))) +
          cell("Outcome", esc(outcome),
               outcome == "handled" ? "ok" : (outcome == "under way" ? "" : "bad")) +
          cell("Error", esc(str(j.at("error")))) + "</tr>\n");
    }
    add("</table>\n");
  }

  // The last warnings and errors.
  const json& records = s.at("records");
  add(fmt::format("<h2>Last warnings and errors ({})</h2>\n", records.size()));
  if (records.empty()) {
    add("<p>None since the start.</p>\n");
  } else {
    add("<table id=\"records\">\n<tr><th>When</th><th>Level</th><th>"
        "Message</th></tr>\n");
    for (const auto& r : records)
      add("<tr>" + cell("When", esc(when(r.at("at")))) + cell("Level", esc(str(r.at("level")))) +
          cell("Message", esc(str(r.at("message")))) + "</tr>\n");
    add("</table>\n");
  }
  add("</body>\n</html>\n");
  return h;
}

}  // namespace quonserver::ops
