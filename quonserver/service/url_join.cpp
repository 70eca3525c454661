// SPDX-License-Identifier: Apache-2.0
// Reference resolution, step for step as the original host library did it (its quirks are
// observable in which URLs get requested), followed by dot-segment removal on http(s) paths.
#include "quonserver/service/url_join.h"

#include <algorithm>
#include <array>
#include <vector>

#include "quonserver/service/service_errors.h"
#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

constexpr std::array<std::string_view, 17> kUsesRelative = {
    "ftp", "http",     "gopher", "nntp",  "imap", "wais", "file", "https",  "shttp",
    "mms", "prospero", "rtsp",   "rtspu", "",     "sftp", "svn",  "svn+ssh"};
constexpr std::array<std::string_view, 23> kUsesNetloc = {
    "ftp", "http",  "gopher",  "nntp",  "telnet",   "imap", "wais",   "file",
    "mms", "https", "shttp",   "snews", "prospero", "rtsp", "rtspu",  "rsync",
    "",    "svn",   "svn+ssh", "sftp",  "nfs",      "git",  "git+ssh"};
constexpr std::array<std::string_view, 15> kUsesParams = {
    "ftp",   "hdl", "prospero", "http", "imap", "https", "shttp", "rtsp",
    "rtspu", "sip", "sips",     "mms",  "",     "sftp",  "tel"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct Parts {
  std::string scheme, netloc, path, params, query, fragment;
};

Parts parse(std::string_view url, std::string_view defaultScheme) {
  Parts p;
  p.scheme = defaultScheme;
  std::string rest(url);
  auto colon = rest.find(':');
  if (colon != std::string::npos && colon > 0) {
    std::string_view candidate(rest.data(), colon);
    std::string_view after = std::string_view(rest).substr(colon + 1);
    // "host:8080" is a path with a port-like tail, not scheme "host"; plain "http" is exempt.
    bool portLike = !after.empty() && std::all_of(after.begin(), after.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
    if (candidate == "http" || (text::isScheme(candidate) && !portLike)) {
      p.scheme = text::lower(candidate);
      rest = std::string(after);
    }
  }
  if (rest.starts_with("//")) {
    auto end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    p.netloc = rest.substr(2, end - 2);
    rest.erase(0, end);
    bool open = p.netloc.find('[') != std::string::npos;
    bool close = p.netloc.find(']') != std::string::npos;
    // The message names the URL as logs may show it: it can carry a password and a signature.
    if (open != close) throw InvalidUrlError("Invalid IPv6 URL: " + text::urlForLog(url));
  }
  if (auto hash = rest.find('#'); hash != std::string::npos) {
    p.fragment = rest.substr(hash + 1);
    rest.erase(hash);
  }
  if (auto q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.erase(q);
  }
  if (contains(kUsesParams, p.scheme) && rest.find(';') != std::string::npos) {
    // Params belong to the last segment only.
    auto slash = rest.rfind('/');
    auto semi = rest.find(';', slash == std::string::npos ? 0 : slash);
    if (semi != std::string::npos) {
      p.params = rest.substr(semi + 1);
      rest.erase(semi);
    }
  }
  p.path = std::move(rest);
  return p;
}

std::string unparse(const Parts& p) {
  std::string url = p.path;
  if (!p.params.empty()) url += ";" + p.params;
  if (!p.netloc.empty() ||
      (!p.scheme.empty() && contains(kUsesNetloc, p.scheme) && !url.starts_with("//"))) {
    if (!url.empty() && url.front() != '/') url.insert(0, "/");
    url = "//" + p.netloc + url;
  }
  if (!p.scheme.empty()) url = p.scheme + ":" + url;
  if (!p.query.empty()) url += "?" + p.query;
  if (!p.fragment.empty()) url += "#" + p.fragment;
  return url;
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? s.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '/';
    out += segments[i];
  }
  return out;
}

std::string joinAsOriginal(std::string_view base, std::string_view url) {
  if (base.empty()) return std::string(url);
  if (url.empty()) return std::string(base);
  Parts b = parse(base, "");
  Parts u = parse(url, b.scheme);
  if (u.scheme != b.scheme || !contains(kUsesRelative, u.scheme)) return std::string(url);
  if (contains(kUsesNetloc, u.scheme)) {
    if (!u.netloc.empty()) return unparse(u);
    u.netloc = b.netloc;
  }
  if (u.path.starts_with("/")) return unparse(u);
  if (u.path.empty() && u.params.empty()) {
    u.path = b.path;
    u.params = b.params;
    if (u.query.empty()) u.query = b.query;
    return unparse(u);
  }
  std::vector<std::string> segments = split(b.path);
  segments.pop_back();
  for (auto& s : split(u.path)) segments.push_back(std::move(s));
  if (segments.back() == ".") segments.back().clear();
  std::erase(segments, std::string("."));
  // A ".." cancels the segment before it unless that is "" or "..", the last segment never
  // cancels, and the leftmost pair goes first. Pairs cannot overlap, so one pass with a stack
  // reaches the same result in linear time as removing pairs one at a time from the left.
  std::vector<std::string> kept;
  kept.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const bool cancels = i + 1 < segments.size() && segments[i] == ".." && !kept.empty() &&
                         kept.back() != "" && kept.back() != "..";
    if (cancels) {
      kept.pop_back();
    } else {
      kept.push_back(std::move(segments[i]));
    }
  }
  segments = std::move(kept);
  if (segments == std::vector<std::string>{"", ".."}) {
    segments.back().clear();
  } else if (segments.size() >= 2 && segments.back() == "..") {
    segments.pop_back();
    segments.back().clear();
  }
  u.path = join(segments);
  return unparse(u);
}

}  // namespace

std::string removeDotSegments(std::string_view path) {
  // Walks a view of the input (never erasing from its front) so that a link of many segments
  // costs linear time.
  std::string_view in = path;
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      auto next = in.find('/', in.front() == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out += in.substr(0, next);
      in.remove_prefix(next);
    }
  }
  return out;
}

std::string urlJoin(std::string_view base, std::string_view url) {
  std::string joined = joinAsOriginal(base, url);
  // Only http(s) URLs with a host have their path normalised, as the request goes out.
  auto sep = joined.find("://");
  if (sep == std::string::npos) return joined;
  std::string scheme = text::lower(std::string_view(joined).substr(0, sep));
  if (scheme != "http" && scheme != "https") return joined;
  auto pathStart = joined.find_first_of("/?#", sep + 3);
  if (pathStart == std::string::npos || joined[pathStart] != '/') return joined;
  auto pathEnd = joined.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = joined.size();
  std::string_view path = std::string_view(joined).substr(pathStart, pathEnd - pathStart);
  if (path.find("/.") == std::string_view::npos) return joined;  // nothing to remove
  return joined.substr(0, pathStart) + removeDotSegments(path) + joined.substr(pathEnd);
}

}  // namespace quonserver::service
