// SPDX-License-Identifier: Apache-2.0
// Releasing is one reset of the job's count in the journal; the relay, running or not, reads it
// at its next pass.
#include "quonserver/ctl/release_command.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <string>

#include "quonserver/ctl/job_id_text.h"
#include "quonserver/ctl/journal_options.h"
#include "quonserver/ctl/operator_journal.h"

namespace quonserver::ctl {

void addReleaseCommand(CLI::App& app) {
  struct Options {
    JournalOptions journal;
    std::string job;
  };
  auto options = std::make_shared<Options>();
  CLI::App* release = app.add_subcommand(
      "release", "Let the relay hand a held-back job's document over again at its next pass");
  options->journal.addTo(*release);
  release
      ->add_option("JOB", options->job,
                   "The job's id as the log shows it (job-4, 7); \"7\" with its quotes for the "
                   "string 7")
      ->required();
  release->callback([options] {
    OperatorJournal journal(options->journal.location());
    const std::string id = journal.release(options->job);
    std::cout << "Released job " << shownJobId(id) << " in " << journal.file().string()
              << ": the relay's next pass hands its document over again (the device may "
                 "receive it twice)\n";
  });
}

}  // namespace quonserver::ctl
