// SPDX-License-Identifier: Apache-2.0
// Where a reply's decoded body goes: into memory (a service reply) or, for a document, into its
// file block by block, hashed on the way; and the most it may grow to. Stopping as the bytes
// come keeps memory and disk bounded even for a small compressed reply that inflates hugely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quonserver/service/document_writer.h"
#include "quonserver/service/http_transport.h"

namespace quonserver::service {

// A body decoded from a Content-Encoding, with no cap set, may inflate to this many bytes at any
// ratio; past it, at no more than kBombRatio times its encoded size. A document (PDF) holds
// compressed streams already: a ratio like this is zeros, not a document.
inline constexpr std::uint64_t kBombFloor = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kBombRatio = 100;

class BodySink {
 public:
  // `request` names the body file (if any), its folder and the cap; `body` receives a body that
  // stays in memory. Throws std::runtime_error when the document's file cannot be emptied or
  // hashed.
  BodySink(const HttpRequest& request, std::string& body);

  // A body announced with this many bytes, not encoded: refused at once when over the cap.
  bool announced(std::uint64_t length);
  // The next decoded piece; false when the body must stop (failure() says why).
  bool take(std::string_view piece);
  // The next piece decoded from a Content-Encoding, of which `encoded` bytes have come so far.
  // Without a cap, a body that inflates past kBombFloor at more than kBombRatio times its
  // encoded size stops as a compression bomb: nothing else would bound it but the disk.
  bool takeDecoded(std::string_view piece, std::uint64_t encoded);
  // The body is complete: the last block goes to the file, or the whole body stays in memory
  // when it never filled a block. Fills the response's body, size and digest; false on failure.
  bool finish(HttpResponse& response);
  // Why the body stopped, for the response's error.
  const std::string& failure() const { return failure_; }

 private:
  bool fail(std::string why);

  const HttpRequest& request_;
  std::string& body_;
  std::optional<DocumentWriter> file_;
  std::string staging_;  // with a file: what is not yet written to it, up to a block
  std::size_t size_ = 0;
  std::string failure_;
};

}  // namespace quonserver::service
