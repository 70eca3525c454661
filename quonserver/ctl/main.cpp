// SPDX-License-Identifier: Apache-2.0
// quonctl: the operator's command line beside the relay. Each subcommand registers itself from
// its own file.
#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>

#include "quonserver/ctl/check_command.h"
#include "quonserver/ctl/jobs_command.h"
#include "quonserver/ctl/operator_journal.h"
#include "quonserver/ctl/release_command.h"
#include "quonserver/ctl/status_command.h"
#include "quonserver/ctl/version_command.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{
      "Check the relay's configuration, see what it is doing and release its held-back jobs",
      "quonctl"};
  app.require_subcommand(1);
  quonserver::ctl::addCheckCommand(app);
  quonserver::ctl::addJobsCommand(app);
  quonserver::ctl::addReleaseCommand(app);
  quonserver::ctl::addStatusCommand(app);
  quonserver::ctl::addVersionCommand(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::RuntimeError& e) {
    return e.get_exit_code();  // a command's own status, its lines already written
  } catch (const CLI::ParseError& e) {
    // --help is one too, with status 0; any other is a command-line error, status 2 as the
    // relay's own.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const quonserver::ctl::CtlError& e) {
    std::cerr << "quonctl: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
