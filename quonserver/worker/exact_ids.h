// SPDX-License-Identifier: Apache-2.0
// Job ids too long for a 64-bit integer: the JSON decoder turns them into doubles, so their
// digits are taken from the job-list text instead and sent back unchanged.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace quonserver {

// For a job list (a JSON array of objects), the exact digits of each job's "id" that is an
// integer the decoder could not hold exactly, by position in the list (0-based). Empty for
// text that is not such a list.
std::map<std::size_t, std::string> exactIntegerIds(std::string_view listText);

}  // namespace quonserver
