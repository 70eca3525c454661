// SPDX-License-Identifier: Apache-2.0
// URL preparation for requests.
#include "quonserver/service/request_url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "quonserver/service/form_encoding.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

bool isUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Decodes %XX of unreserved characters; nullopt when a '%' is followed by two letters or
// digits that are not hex.
std::optional<std::string> unquoteUnreserved(std::string_view uri) {
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A '%' with fewer than two characters after it is copied as is: a trailing "%4" stays
    // unchanged.
    if (uri[i] != '%' || i + 2 >= uri.size()) {
      out += uri[i];
      continue;
    }
    char a = uri[i + 1], b = uri[i + 2];
    // A '%' followed by a non-alphanumeric, as in "%2/", is not an escape: the '%' is copied and
    // the following characters are read on their own in later turns.
    if (!std::isalnum(static_cast<unsigned char>(a)) ||
        !std::isalnum(static_cast<unsigned char>(b))) {
      out += '%';
      continue;
    }
    int hi = text::hexDigitValue(a), lo = text::hexDigitValue(b);
    // Two alphanumerics that are not both hex, as in "%zz", make the whole URI fail to unquote.
    if (hi < 0 || lo < 0) return std::nullopt;
    auto c = static_cast<unsigned char>(hi * 16 + lo);
    // Only unreserved bytes are decoded: "%41" becomes "A" and its digits are skipped, while "%2F"
    // keeps its '%' and its digits follow unchanged.
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
      i += 2;
    } else {
      out += '%';
    }
  }
  return out;
}

}  // namespace

std::string requoteUri(std::string_view uri) {
  // On success '%' is in the safe set, so the escapes left in place are not encoded again; on
  // failure it is not, so every '%', valid escape or not, becomes %25: "%zz" turns into "%25zz".
  if (auto unquoted = unquoteUnreserved(uri))
    return text::percentEncode(*unquoted, "!#$%&'()*+,/:;=?@[]~");
  return text::percentEncode(uri, "!#$&'()*+,/:;=?@[]~");
}

std::string prepareUrl(std::string_view url, const Params& params) {
  std::string shown = text::urlForLog(url);
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !text::isScheme(url.substr(0, colon))) {
    throw InvalidUrlError("Invalid URL '" + shown +
                          "': No scheme supplied. Perhaps you meant http://" + shown + "?");
  }
  std::string scheme = text::lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    throw InvalidUrlError("No connection adapters were found for '" + shown + "'");
  }
  std::string_view rest = url.substr(colon + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (!rest.starts_with("//"))
    throw InvalidUrlError("Invalid URL '" + shown + "': No host supplied");
  rest.remove_prefix(2);
  auto netlocEnd = rest.find_first_of("/?");
  std::string_view netloc = rest.substr(0, netlocEnd);
  std::string_view tail = netlocEnd == std::string_view::npos ? "" : rest.substr(netlocEnd);
  // The host is case-insensitive; any user information before it is not.
  auto at = netloc.rfind('@');
  // Splitting at the last '@' keeps userinfo with its '@' and case, while the host becomes
  // "ex.com:80".
  std::string_view userinfo = at == std::string_view::npos ? "" : netloc.substr(0, at + 1);
  std::string host = text::lower(at == std::string_view::npos ? netloc : netloc.substr(at + 1));
  // For a bracketed IPv6 host the port colon is looked for from ']' on, so colons inside the
  // address do not count; hostEnd 0 means a host such as ":80" with nothing before its port.
  auto hostEnd = host.find(':', host.starts_with("[") ? host.find(']') : 0);
  if (host.empty() || hostEnd == 0) {
    throw InvalidUrlError("Invalid URL '" + shown + "': No host supplied");
  }
  std::string path(tail.substr(0, tail.find('?')));
  std::string query(tail.find('?') == std::string_view::npos ? ""
                                                             : tail.substr(tail.find('?') + 1));
  // The query is whatever follows the tail's first '?', and an absent path becomes "/".
  if (path.empty()) path = "/";
  std::string encoded = encodeForm(params);
  // Encoded params follow any query already in the URL: "?a=1" with {b: 2} gives "?a=1&b=2".
  if (!encoded.empty()) query = query.empty() ? encoded : query + "&" + encoded;
  std::string prepared = scheme + "://" + std::string(userinfo) + host + path;
  if (!query.empty()) prepared += "?" + query;
  // The whole assembled URL is requoted, userinfo and host included.
  return requoteUri(prepared);
}

}  // namespace quonserver::service
