// SPDX-License-Identifier: Apache-2.0
// Fuzz target: a service reply as the worker meets it: the body decoded (or kept as bytes) and
// shown in a log preview with secrets masked. Any exception, a crash or a broken property of
// the result is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quonserver/logging/redaction.h"
#include "quonserver/python27/python_values.h"
#include "quonserver/service/reply.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

constexpr std::size_t kLimit = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quonserver::service::Reply;
  std::string input(reinterpret_cast<const char*>(data), size);
  Reply reply = Reply::fromBytes(input);
  // The body stays the exact bytes received, whatever decoding made of them.
  require(reply.body() == input);
  (void)reply.truth();
  (void)reply.typeName();
  auto length = reply.length();
  if (reply.isJson()) {
    const auto& value = reply.json();
    auto shown = quonserver::logging::redactedRepr(value, kLimit);
    require(quonserver::text::codePoints(shown) <= kLimit + 3);
    // The full rendering only for inputs a log line could hold; the cut one covers the rest.
    if (size < 4096) (void)quonserver::logging::redactedRepr(value);
    if (value.is_array() || value.is_object()) require(length == value.size());
  } else {
    require(length == input.size());
    // Quotes, at most four characters a byte (\\xNN), and the "..." of a cut.
    require(quonserver::text::reprBytes(reply.body(), kLimit).size() <= 4 * kLimit + 5);
  }
  return 0;
}
