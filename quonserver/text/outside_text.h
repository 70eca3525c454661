// SPDX-License-Identifier: Apache-2.0
// Text from outside the relay (a sender's error, a peer's reason phrase, a broker's refusal) made
// fit for one log record: bounded, and with nothing in it that a terminal or a log reader would
// take for a line break, an escape sequence or a broken character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quonserver::text {

// How much of an outside text a record keeps by default.
inline constexpr std::size_t kOutsideTextLimit = 4096;

// `raw` shown safely: "\n", "\r" and "\t" as those two characters, every other control
// character (C0, DEL, and the C1 range U+0080..U+009F) as "\xNN" or "\u00NN", and every byte
// that is not part of valid UTF-8 as "\xNN"; everything else (backslashes included) as it is.
// A text whose shown form would pass `limit` bytes is cut at a character, and
// " [... N bytes cut]" says how many bytes of `raw` were left out; the result then has at most
// `limit` bytes plus that marker.
std::string outsideText(std::string_view raw, std::size_t limit = kOutsideTextLimit);

}  // namespace quonserver::text
