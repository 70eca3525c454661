// SPDX-License-Identifier: Apache-2.0
// Job ids on the command line: the journal keeps each id as the JSON text the service's job
// list gave ("\"job-4\"", "7"); an operator types and reads it as the log shows it (job-4, 7).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quonserver::ctl {

// The stored texts `typed` may mean, the likelier first:
// - a JSON string literal ("\"7\"", quotes included) means exactly that string;
// - digits, with an optional minus, mean the number, else the string of those digits;
// - anything else means the string, else (1.5, true) the JSON value it spells.
std::vector<std::string> storedJobIdCandidates(std::string_view typed);

// How a stored id is shown: a number as its digits, a string as its text, unless the text would
// be taken for a number or a JSON string (or is empty, or holds white space or a control
// character), which is shown as the JSON string literal; anything else as its JSON text.
std::string shownJobId(std::string_view stored);

}  // namespace quonserver::ctl
