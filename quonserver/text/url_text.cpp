// SPDX-License-Identifier: Apache-2.0
// URL text helpers, written once, and the one redaction of URLs for logs.
#include "quonserver/text/url_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "quonserver/text/secret_names.h"

namespace quonserver::text {

std::optional<std::uint16_t> portNumber(std::string_view digits) {
  // Boost.URL keeps only the low bits of a port above 65535; the text itself is checked.
  unsigned number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || number == 0 || number > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

namespace {

char lowerChar(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  std::string text(host);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerChar);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerChar(x) == lowerChar(y);
         });
}

bool isScheme(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
  });
}

std::string percentEncode(std::string_view s, std::string_view safe, Spaces spaces) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAsciiAlnum(c) || c == '_' || c == '.' || c == '-' ||
        safe.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && spaces == Spaces::plus) {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s, Spaces spaces) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && spaces == Spaces::plus) {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]), lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

bool isAsciiDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a run of text that could be "user:password" starts over.
bool endsRun(char c) {
  return c == '/' || c == '?' || c == '#' || c == '&' || c == '=' || c == ';' || c == ' ' ||
         c == '\t' || c == '\r' || c == '\n';
}

// Drops every "user:password@": each '@' whose run back to the last separator holds a ':' goes,
// with that run (a scheme in front of it stays). "user@host" (no password), "a@b" in a path and
// "mailto:joe@host" are kept. One pass, whatever the number of '@'.
std::string withoutCredentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t runStart = 0;
  std::size_t colons = 0;  // in the current run
  for (char c : text) {
    if (c == '@' && colons > 0) {
      const std::string_view run = std::string_view(out).substr(runStart);
      const bool mailto = colons == 1 && equalsIgnoringCase(run.substr(0, run.find(':')), "mailto");
      if (!mailto) {
        // "https:user:pw@host" keeps its scheme; in "user:pw@host" the first word is the user.
        const auto first = run.find(':');
        const bool scheme = colons > 1 && isScheme(run.substr(0, first));
        out.erase(scheme ? runStart + first + 1 : runStart);
        colons = 0;
        continue;
      }
    }
    out += c;
    if (c == ':') ++colons;
    if (endsRun(c)) {
      runStart = out.size();
      colons = 0;
    }
  }
  return out;
}

bool holdsCredentials(std::string_view text) {
  const std::string decoded = percentDecode(text, Spaces::plus).value_or(std::string(text));
  return withoutCredentials(decoded) != decoded;
}

struct ShownHead {
  std::string text;
  bool complete;  // false when the rest of the URL must not follow
};

// Scheme, host, port and path of a URL without its query and fragment, credentials removed.
ShownHead shownHead(std::string_view head) {
  std::size_t start = 0;
  if (const auto colon = head.find(':');
      colon != std::string_view::npos && isScheme(head.substr(0, colon)))
    start = colon + 1;
  if (head.substr(start, 2) != "//") return {withoutCredentials(head), true};
  start += 2;
  // The authority's user information ends at its last '@'.
  const auto end = std::min(head.find('/', start), head.size());
  std::string_view authority = head.substr(start, end - start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string shown(head.substr(0, start));
  // The colons of a bracketed IPv6 address are not a port's.
  const auto portColon = authority.find(
      ':', authority.starts_with('[') ? std::min(authority.find(']'), authority.size()) : 0);
  if (portColon != std::string_view::npos && !isAsciiDigits(authority.substr(portColon + 1))) {
    // Most likely "user:pass" cut short by a raw '/', '?' or '#' in the password.
    return {shown + std::string(authority.substr(0, portColon)) + ":***", false};
  }
  return {shown + std::string(authority) + withoutCredentials(head.substr(end)), true};
}

// "name=value" pieces between '&': a secret name's value, or one holding credentials, is masked.
void appendMaskedParameters(std::string& out, std::string_view parameters) {
  for (bool first = true;; first = false) {
    const auto end = std::min(parameters.find('&'), parameters.size());
    const std::string_view piece = parameters.substr(0, end);
    if (!first) out += '&';
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string decodedName = percentDecode(name, Spaces::plus).value_or(std::string(name));
    if (eq != std::string_view::npos &&
        (isSecretName(decodedName) || holdsCredentials(piece.substr(eq + 1)))) {
      out += std::string(name) + "=***";
    } else if (holdsCredentials(piece)) {
      out += "***";
    } else {
      out += piece;
    }
    if (end == parameters.size()) return;
    parameters.remove_prefix(end + 1);
  }
}

// The query and fragment ("?a=1#b=2", either may be absent) with secrets masked.
std::string maskedTail(std::string_view tail) {
  std::string out;
  const auto hash = std::min(tail.find('#'), tail.size());
  if (tail.starts_with('?')) {
    out += '?';
    appendMaskedParameters(out, tail.substr(1, hash - 1));
  }
  if (hash < tail.size()) {
    out += '#';
    appendMaskedParameters(out, tail.substr(hash + 1));
  }
  return out;
}

}  // namespace

std::string urlForLog(std::string_view url, UrlDetail detail) {
  const auto tailStart = std::min(url.find_first_of("?#"), url.size());
  auto [shown, complete] = shownHead(url.substr(0, tailStart));
  if (detail == UrlDetail::maskedQuery && complete) shown += maskedTail(url.substr(tailStart));
  return shown;
}

}  // namespace quonserver::text
