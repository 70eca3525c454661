// SPDX-License-Identifier: Apache-2.0
// Deflates zeros piece by piece, without ever holding the inflated size.
#include "tools/sandbox/gzip_bomb.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quonserver::sandbox {

// Streams inflatedBytes zeros through zlib's deflate in 64 KiB pieces taken from one static zero
// buffer. It appends whatever each call produces, so memory grows only with the compressed output.
// The last piece goes in with Z_FINISH, which writes the gzip trailer.
std::string gzipBomb(std::size_t inflatedBytes) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip bomb: deflateInit2 failed");
  static const std::array<unsigned char, 64 * 1024> zeros{};
  std::array<unsigned char, 64 * 1024> out{};
  std::string gz;
  std::size_t left = inflatedBytes;
  int flush = Z_NO_FLUSH;
  do {
    const std::size_t piece = std::min(left, zeros.size());
    left -= piece;
    // For 0 bytes the loop still runs once with an empty Z_FINISH piece, which yields a valid
    // empty gzip stream.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = const_cast<unsigned char*>(zeros.data());
    z.avail_in = static_cast<uInt>(piece);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      gz.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return gz;
}

}  // namespace quonserver::sandbox
