// SPDX-License-Identifier: Apache-2.0
// One pass over the bytes: each UTF-8 sequence is checked and either kept or escaped, and the
// pass ends at the limit, so a text of any size costs only what is kept.
#include "quonserver/text/outside_text.h"

#include <cstdint>

namespace quonserver::text {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (shortest form, no surrogates, at
// most U+10FFFF), or 0 when there is none.
std::size_t validSequence(std::string_view s, char32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return 0;
  return length;
}

constexpr char kHex[] = "0123456789abcdef";

std::string hexByte(const char* prefix, unsigned value) {
  return std::string(prefix) + kHex[(value >> 4) & 0xF] + kHex[value & 0xF];
}

}  // namespace

std::string outsideText(std::string_view raw, std::size_t limit) {
  std::string out;
  std::size_t at = 0;
  while (at < raw.size()) {
    char32_t codePoint = 0;
    const std::size_t length = validSequence(raw.substr(at), codePoint);
    std::string shown;
    if (length == 0) {
      shown = hexByte("\\x", static_cast<std::uint8_t>(raw[at]));
    } else if (codePoint == '\n') {
      shown = "\\n";
    } else if (codePoint == '\r') {
      shown = "\\r";
    } else if (codePoint == '\t') {
      shown = "\\t";
    } else if (codePoint < 0x20 || codePoint == 0x7F) {
      shown = hexByte("\\x", codePoint);
    } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
      shown = hexByte("\\u00", codePoint);
    } else {
      shown = raw.substr(at, length);
    }
    if (out.size() + shown.size() > limit) break;
    out += shown;
    at += length == 0 ? 1 : length;
  }
  if (at < raw.size()) out += " [... " + std::to_string(raw.size() - at) + " bytes cut]";
  return out;
}

}  // namespace quonserver::text
