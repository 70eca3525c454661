// The body's way into memory or into its file; see body_sink.h.
#include "quonserver/service/body_sink.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quonserver::service {

namespace {

// A document reaches the file in blocks of this size rather than in TLS records of 16 KiB: one
// write call per block, and the page cache's work per call, are paid 64 times less often. A
// document that never fills a block is never written.
constexpr std::size_t kFileBlock = kBodyInMemoryUpTo;

// Appends to the file, whole or not at all as far as the caller can tell.
bool writeAll(int fd, const char* data, std::size_t n, std::size_t offset) {
  while (n > 0) {
    const ssize_t written = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    offset += static_cast<std::size_t>(written);
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

BodySink::BodySink(const HttpRequest& request, std::string& body) : request_(request), body_(body) {
  if (request.bodyFile < 0) return;
  if (::ftruncate(request.bodyFile, 0) != 0) {
    throw std::runtime_error("cannot empty the document's file in " + request.bodyFileFolder +
                             ": " + std::strerror(errno));
  }
  digest_.emplace(request.bodyFile);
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

bool BodySink::writeBlock(std::string_view block) {
  if (block.empty()) return true;
  if (!writeAll(request_.bodyFile, block.data(), block.size(), written_)) {
    return fail("cannot write the document into " + request_.bodyFileFolder + ": " +
                std::strerror(errno));
  }
  digest_->written(block);
  written_ += block.size();
  return true;
}

bool BodySink::take(std::string_view piece) {
  const std::size_t cap = request_.maxBody;
  if (cap > 0 && piece.size() > cap - std::min(cap, size_)) {
    return fail(fmt::format("{} larger than {} bytes once decoded",
                            request_.bodyFile >= 0 ? "document" : "reply", cap));
  }
  try {
    if (digest_) {
      if (staging_.size() + piece.size() > kFileBlock) {
        if (!writeBlock(staging_)) return false;
        staging_.clear();
      }
      if (piece.size() > kFileBlock) {
        if (!writeBlock(piece)) return false;
      } else {
        staging_.append(piece);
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

bool BodySink::finish(HttpResponse& response) {
  if (!digest_) return true;
  try {
    // A body that fits in one block stays where it is.
    if (written_ == 0) {
      digest_->written(staging_);
      response.sha256 = digest_->finish();
      response.body = std::move(staging_);
      return true;
    }
    if (!writeBlock(staging_)) return false;
    response.bodySize = written_;
    response.sha256 = digest_->finish();
  } catch (const std::runtime_error& e) {
    return fail(e.what());
  }
  return true;
}

}  // namespace quonserver::service
