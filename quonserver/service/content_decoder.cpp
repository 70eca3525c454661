// SPDX-License-Identifier: Apache-2.0
// gzip and deflate through zlib's inflate.
#include "quonserver/service/content_decoder.h"

#include <zlib.h>

#include <array>
#include <stdexcept>

#include "quonserver/text/url_text.h"

namespace quonserver::service {

namespace {

// Wraps one zlib inflate stream for a whole body: decode() takes the encoded pieces in order and
// passes each chunk of up to 64 KiB of output to the caller's Output, and finish() tells whether
// the stream reached its end.
class Inflater final : public ContentDecoder {
 public:
  // deflate is a zlib stream as the standard says, or raw deflate as some servers send it:
  // told apart by the first bytes.
  explicit Inflater(bool gzip) : gzip_(gzip) {}
  ~Inflater() override {
    // started_ is set only after inflateInit2 succeeds, so inflateEnd never runs on a stream that
    // was not initialised.
    if (started_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  bool decode(std::string_view encoded, const Output& out) override {
    if (ended_) return true;  // what follows the end of the stream is ignored
    if (!started_) {
      // deflate's first two bytes tell its two forms apart.
      head_.append(encoded);
      // gzip needs no sniffing and starts on its first piece; deflate waits here until two bytes
      // have come, however they are split across pieces.
      if (!gzip_ && head_.size() < 2) return true;
      if (!start(head_)) return false;
      // The buffered bytes, this piece included, go through the started path below; head_ is
      // emptied because it is not used again.
      std::string head = std::move(head_);
      return decode(head, out);
    }
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data()));
    stream_.avail_in = static_cast<uInt>(encoded.size());
    while (stream_.avail_in > 0 && !ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer_.data());
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int result = inflate(&stream_, Z_NO_FLUSH);
      // Z_BUF_ERROR means only that no progress was possible, not bad data, so it is let through;
      // any other code stops the body with zlib's message.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        error_ = std::string("cannot decode the ") + (gzip_ ? "gzip" : "deflate") +
                 " body: " + (stream_.msg ? stream_.msg : "invalid data");
        return false;
      }
      // Input after the stream's end is left unread, and later pieces are dropped by the check at
      // the top.
      ended_ = result == Z_STREAM_END;
      const std::size_t produced = buffer_.size() - stream_.avail_out;
      if (produced > 0 && !out(std::string_view(buffer_.data(), produced))) return false;
      // No output on Z_BUF_ERROR means zlib can go no further with this input; breaking keeps the
      // loop from spinning while avail_in stays above zero.
      if (result == Z_BUF_ERROR && produced == 0) break;
    }
    return true;
  }

  bool finish() override {
    // A body that brought no bytes at all counts as complete.
    if (ended_ || (!started_ && head_.empty())) return true;
    error_ = std::string("the ") + (gzip_ ? "gzip" : "deflate") + " body ends before its end";
    return false;
  }

 private:
  bool start(std::string_view first) {
    // 15 window bits plus 16 makes zlib expect a gzip header and trailer.
    int windowBits = 15 + 16;  // gzip only
    if (!gzip_) {
      // In a zlib header the first byte's low nibble is 8 and the first two bytes, read
      // big-endian, are a multiple of 31: 0x78 0x9C gives 30876 = 31 × 996; anything else is read
      // as raw deflate, which -15 selects.
      const bool zlibHeader =
          first.size() >= 2 && (static_cast<unsigned char>(first[0]) & 0x0F) == Z_DEFLATED &&
          ((static_cast<unsigned char>(first[0]) << 8) | static_cast<unsigned char>(first[1])) %
                  31 ==
              0;
      windowBits = zlibHeader ? 15 : -15;
    }
    if (inflateInit2(&stream_, windowBits) != Z_OK) {
      error_ = "cannot start decoding the body";
      return false;
    }
    started_ = true;
    return true;
  }

  bool gzip_;
  std::string head_;  // what came before the stream's form was known
  bool started_ = false;
  bool ended_ = false;
  z_stream stream_{};
  std::array<char, 64 * 1024> buffer_{};
};

}  // namespace

std::unique_ptr<ContentDecoder> ContentDecoder::forEncoding(std::string_view encoding) {
  // Only surrounding spaces and tabs are trimmed; a list such as "gzip, br" is not split and
  // throws below.
  while (!encoding.empty() && (encoding.back() == ' ' || encoding.back() == '\t'))
    encoding.remove_suffix(1);
  while (!encoding.empty() && (encoding.front() == ' ' || encoding.front() == '\t'))
    encoding.remove_prefix(1);
  // nullptr tells the caller that the body passes through undecoded.
  if (encoding.empty() || text::equalsIgnoringCase(encoding, "identity")) return nullptr;
  if (text::equalsIgnoringCase(encoding, "gzip") || text::equalsIgnoringCase(encoding, "x-gzip"))
    return std::make_unique<Inflater>(true);
  if (text::equalsIgnoringCase(encoding, "deflate")) return std::make_unique<Inflater>(false);
  throw std::invalid_argument("unsupported Content-Encoding: " + std::string(encoding));
}

}  // namespace quonserver::service
