// SPDX-License-Identifier: Apache-2.0
// Fuzz target: resolving a link against the service URL and building the URL that goes on the
// wire. The input is "base\nlink\nparameter value". Bad URLs are an InvalidUrlError; any
// other exception, a crash or a broken property of the result is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quonserver/service/request_url.h"
#include "quonserver/service/service_errors.h"
#include "quonserver/service/url_join.h"
#include "quonserver/text/url_text.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using quonserver::fuzz::nextLine;

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quonserver::service;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto base = nextLine(rest);
  auto link = nextLine(rest);
  auto value = rest;

  // What logs may show never has a query string or a fragment.
  auto shown = quonserver::text::urlForLog(link);
  require(shown.find_first_of("?#") == std::string::npos);

  try {
    auto joined = urlJoin(base, link);
    Params params{{"id", std::string(value)}, {"n", 7}};
    auto wire = prepareUrl(joined, params);
    // Nothing on the wire is raw whitespace, a control character or a fragment.
    for (unsigned char c : wire) require(c > 0x20 && c < 0x7f && c != '#');
  } catch (const InvalidUrlError&) {
  }
  (void)requoteUri(link);
  (void)removeDotSegments(link);
  return 0;
}
