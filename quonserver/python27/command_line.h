// SPDX-License-Identifier: Apache-2.0
// The relay's command line: `quonserver [-h] [--config CONFIG]`, with the usage, help and error
// texts, exit statuses and option matching of the Python 2.7 argparse parser it replaces.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quonserver {

// The parsed command line.
struct Parms {
  std::string config = "conf/quonserver.json";
};

inline constexpr std::string_view kEpilog = "Copyright (c) 2026 the quonserver authors";

// What parsing decided: run the relay with `parms`, or print `out` / `err` and exit with `status`.
struct CommandLineOutcome {
  std::optional<Parms> parms;
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `argv` (the program name first). `columns` is the COLUMNS environment value or null:
// it sets the width the help and usage texts are wrapped to.
CommandLineOutcome parseCommandLine(const std::vector<std::string>& argv, const char* columns,
                                    std::string_view epilog = kEpilog);

// The program name shown in messages: the base name of argv[0].
std::string programName(const char* argv0);

}  // namespace quonserver
