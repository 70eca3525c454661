// SPDX-License-Identifier: Apache-2.0
// Undoes a reply's Content-Encoding (gzip, deflate) piece by piece as the body arrives, so that
// what is inflated can be bounded before it is held anywhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quonserver::service {

class ContentDecoder {
 public:
  // Takes each decoded piece; false stops decoding.
  using Output = std::function<bool(std::string_view)>;

  // nullptr for "" or "identity"; throws std::invalid_argument naming an encoding this client
  // does not speak (it asks only for gzip and deflate).
  static std::unique_ptr<ContentDecoder> forEncoding(std::string_view encoding);
  virtual ~ContentDecoder() = default;

  // False when `out` said stop or the data is not valid (error() then says why).
  virtual bool decode(std::string_view encoded, const Output& out) = 0;
  // The body ended: false when the encoded stream is incomplete.
  virtual bool finish() = 0;
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// What this client says it accepts.
inline constexpr const char* kAcceptEncoding = "gzip, deflate";

}  // namespace quonserver::service
