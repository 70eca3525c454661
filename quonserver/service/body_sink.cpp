// SPDX-License-Identifier: Apache-2.0
// The body's way into memory or into its file; see body_sink.h.
#include "quonserver/service/body_sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "quonserver/text/sha256.h"

namespace quonserver::service {

namespace {

// A document reaches the file in blocks of this size rather than in TLS records of 16 KiB: one
// write call per block, and the page cache's work per call, are paid 64 times less often. A
// document that never fills a block is never written.
constexpr std::size_t kFileBlock = kBodyInMemoryUpTo;

}  // namespace

BodySink::BodySink(const HttpRequest& request, std::string& body) : request_(request), body_(body) {
  if (request.bodyFile < 0) return;
  if (::ftruncate(request.bodyFile, 0) != 0) {
    throw std::runtime_error("cannot empty the document's file in " + request.bodyFileFolder +
                             ": " + std::strerror(errno));
  }
  file_.emplace(request.bodyFile, request.bodyFileFolder);
  staging_.reserve(kFileBlock);
}

bool BodySink::fail(std::string why) {
  failure_ = std::move(why);
  return false;
}

bool BodySink::announced(std::uint64_t length) {
  if (request_.maxBody > 0 && length > request_.maxBody) {
    return fail(fmt::format("{} larger than {} bytes once decoded",
                            request_.bodyFile >= 0 ? "document" : "reply", request_.maxBody));
  }
  // The announced length sizes the body at once instead of growing it by doubling.
  try {
    if (request_.bodyFile < 0) body_.reserve(length);
  } catch (const std::exception&) {
    return fail("out of memory for the reply");
  }
  return true;
}

bool BodySink::take(std::string_view piece) {
  const std::size_t cap = request_.maxBody;
  if (cap > 0 && piece.size() > cap - std::min(cap, size_)) {
    return fail(fmt::format("{} larger than {} bytes once decoded",
                            request_.bodyFile >= 0 ? "document" : "reply", cap));
  }
  try {
    if (file_) {
      // Blocks are whole: a block goes to the file only once more follows it.
      for (std::string_view rest = piece; !rest.empty();) {
        if (staging_.size() == kFileBlock) file_->write(staging_);
        const std::size_t part = std::min(rest.size(), kFileBlock - staging_.size());
        staging_.append(rest.substr(0, part));
        rest.remove_prefix(part);
      }
    } else {
      body_.append(piece);
    }
  } catch (const std::bad_alloc&) {
    return fail("out of memory for the reply");
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  size_ += piece.size();
  return true;
}

bool BodySink::takeDecoded(std::string_view piece, std::uint64_t encoded) {
  const std::uint64_t after = size_ + piece.size();
  if (request_.maxBody == 0 && after > kBombFloor && after / kBombRatio > encoded) {
    return fail(fmt::format(
        "{} inflates past {} bytes at more than {} times its compressed size: refused as a "
        "compression bomb (\"maxDocumentBytes\" set lets it grow to that cap instead)",
        request_.bodyFile >= 0 ? "document" : "reply", kBombFloor, kBombRatio));
  }
  return take(piece);
}

bool BodySink::finish(HttpResponse& response) {
  if (!file_) return true;
  try {
    // A body that fits in one block stays where it is.
    if (file_->size() == 0) {
      response.sha256 = text::sha256Hex(staging_);
      response.body = std::move(staging_);
      return true;
    }
    file_->write(staging_);
    response.bodySize = file_->size();
    response.sha256 = file_->finish();
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  return true;
}

}  // namespace quonserver::service
