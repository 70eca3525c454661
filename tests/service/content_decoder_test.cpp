// SPDX-License-Identifier: Apache-2.0
// Undoing a Content-Encoding: the encodings asked for decode piece by piece whatever the cut,
// others are refused by name, and broken or cut-short streams fail.
#include "quonserver/service/content_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

namespace quonserver::service {
namespace {

using ::testing::HasSubstr;

// `text` compressed with zlib's deflate: windowBits 15 + 16 gzip, 15 zlib, -15 raw.
std::string compress(const std::string& text, int windowBits) {
  // Zero-initialized so zalloc, zfree and opaque are null and zlib uses its default allocator.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound bounds the output for this input, so one Z_FINISH call can end the stream; the
  // extra 32 bytes are margin.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes deflate wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Decodes `encoded` given in pieces of `piece` bytes; the text, or the error.
std::string decodeInPieces(ContentDecoder& decoder, const std::string& encoded, std::size_t piece) {
  std::string out;
  // The last piece may be shorter; substr clamps it to the end.
  for (std::size_t at = 0; at < encoded.size(); at += piece) {
    // The output callback returns true to let decoding continue.
    if (!decoder.decode(std::string_view(encoded).substr(at, piece), [&](std::string_view d) {
          out.append(d);
          return true;
        }))
      return "error: " + decoder.error();
  }
  // Only finish tells a stream that ended early from a complete one.
  if (!decoder.finish()) return "error: " + decoder.error();
  return out;
}

std::string sample() {
  std::string text;
  // About 180 KB of repetitive text: compressible, and smaller than 1 MiB, so that piece size
  // decodes in one call while 1 and 7 cut everywhere.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}

TEST(ContentDecoder, TheAskedForEncodingsDecodeWhateverTheCut) {
  const std::string text = sample();
  struct Case {
    const char* encoding;
    int windowBits;
  };
  // Names match ignoring case, x-gzip is taken as gzip, and deflate accepts both the zlib-wrapped
  // (15) and raw (-15) streams.
  for (const Case& c : {Case{"gzip", 31}, Case{"x-gzip", 31}, Case{"GZIP", 31}, Case{"deflate", 15},
                        Case{"deflate", -15}}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.encoding) + " " + std::to_string(c.windowBits) + " in " +
                   std::to_string(piece));
      auto decoder = ContentDecoder::forEncoding(c.encoding);
      ASSERT_TRUE(decoder);
      const std::string decoded = decodeInPieces(*decoder, compress(text, c.windowBits), piece);
      EXPECT_TRUE(decoded == text) << decoded.substr(0, 100);
    }
  }
}

TEST(ContentDecoder, NoEncodingNeedsNoDecoderAndOthersAreRefusedByName) {
  EXPECT_FALSE(ContentDecoder::forEncoding(""));
  EXPECT_FALSE(ContentDecoder::forEncoding("identity"));
  // A list is refused whole, even when it starts with a supported encoding.
  for (const char* other : {"br", "zstd", "compress", "gzip, br"}) {
    try {
      ContentDecoder::forEncoding(other);
      ADD_FAILURE() << other << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unsupported Content-Encoding: ") + other);
    }
  }
}

TEST(ContentDecoder, BrokenOrCutShortStreamsFail) {
  const std::string gzip = compress(sample(), 31);
  auto cut = ContentDecoder::forEncoding("gzip");
  EXPECT_THAT(decodeInPieces(*cut, gzip.substr(0, gzip.size() / 2), 4096),
              HasSubstr("error: the gzip body ends before its end"));
  std::string garbled = gzip;
  // The first byte no longer matches the gzip header.
  garbled[0] = 'x';  // no gzip header
  auto broken = ContentDecoder::forEncoding("gzip");
  EXPECT_THAT(decodeInPieces(*broken, garbled, 4096),
              HasSubstr("error: cannot decode the gzip body"));
}

TEST(ContentDecoder, StopsWhenTheOutputSaysSo) {
  const std::string gzip = compress(sample(), 31);
  auto decoder = ContentDecoder::forEncoding("gzip");
  std::size_t calls = 0;
  // The callback returns true on its first call and false on its second; decode then stops and
  // returns false, with no third call.
  EXPECT_FALSE(decoder->decode(gzip, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace quonserver::service
