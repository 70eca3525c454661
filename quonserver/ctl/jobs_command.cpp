// SPDX-License-Identifier: Apache-2.0
// The journal's entries as a table: the id as the service gave it, the state, the cut-offs, when
// the hand-over began, and the document's link without its query (which may carry a signature).
#include "quonserver/ctl/jobs_command.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quonserver/ctl/job_id_text.h"
#include "quonserver/ctl/journal_options.h"
#include "quonserver/ctl/operator_journal.h"
#include "quonserver/text/url_text.h"

namespace quonserver::ctl {

namespace {

// Applies the same rule as entries' held-back filter, so a listing with --all marks the same rows
// that the default listing shows.
std::string stateOf(const journal::DeliveryEntry& entry) {
  if (entry.state == journal::DeliveryState::handingOver && entry.cutOffs >= journal::kCutOffLimit)
    return "held-back";
  return std::string(journal::toString(entry.state));
}

// Drops the sub-second part so that the column shows whole seconds.
std::string utc(journal::WallTime at) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC",
                     std::chrono::time_point_cast<std::chrono::seconds>(at));
}

}  // namespace

void addJobsCommand(CLI::App& app) {
  struct Options {
    JournalOptions journal;
    bool all = false;
  };
  // The options live on the heap and are shared with the callback. CLI11 writes into these fields
  // during parsing, which happens after this function has returned.
  auto options = std::make_shared<Options>();
  CLI::App* jobs = app.add_subcommand("jobs", "List the held-back jobs of the delivery journal");
  options->journal.addTo(*jobs);
  jobs->add_flag("--all", options->all, "List every entry of the journal, not only held-back ones");
  jobs->callback([options] {
    OperatorJournal journal(options->journal.location());
    // Held-back entries only, unless --all was given.
    const auto entries = journal.entries(!options->all);
    // With nothing to list, the file is named and no header is printed.
    if (entries.empty()) {
      std::cout << (options->all ? "No entries in " : "No held-back jobs in ")
                << journal.file().string() << '\n';
      return;
    }
    // The header is the first row, so the column widths below also fit the titles.
    std::vector<std::vector<std::string>> rows{
        {"JOB", "STATE", "CUT-OFFS", "HANDING OVER SINCE", "DOCUMENT"}};
    for (const auto& entry : entries)
      rows.push_back({shownJobId(entry.jobId), stateOf(entry), std::to_string(entry.cutOffs),
                      utc(entry.handingOverAt), text::urlForLog(entry.href)});
    // Each width is the longest cell of its column in bytes, headers included.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
      for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    for (const auto& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i)
        line += i + 1 < row.size() ? fmt::format("{:<{}}  ", row[i], widths[i]) : row[i];
      std::cout << line << '\n';
    }
  });
}

}  // namespace quonserver::ctl
