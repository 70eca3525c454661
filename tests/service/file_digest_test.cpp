// The digest of a document taken while its file is written equals the digest of the whole,
// whether it was hashed on the writing thread, on a thread of its own, or both in turn.
#include "quonserver/service/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "quonserver/service/download_folder.h"
#include "quonserver/text/sha256.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

using service::DownloadFolder;
using service::FileDigest;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct DigestCase {
  const char* name;
  std::size_t size;
  std::size_t piece;
};

void PrintTo(const DigestCase& c, std::ostream* os) {
  *os << c.name;
}

class FileDigestTest : public ::testing::TestWithParam<DigestCase> {};

TEST_P(FileDigestTest, GivesTheDigestOfTheWholeFile) {
  const DigestCase& c = GetParam();
  TempDir folder;
  service::FileHandle file = DownloadFolder(folder.path()).create();
  std::string source(c.size, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 % 251);
  FileDigest digest(file.fd());
  for (std::size_t at = 0; at < source.size(); at += c.piece) {
    const std::string piece = source.substr(at, c.piece);
    ASSERT_EQ(::pwrite(file.fd(), piece.data(), piece.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(piece.size()));
    digest.written(piece);
  }
  EXPECT_EQ(digest.finish(), text::sha256Hex(source));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileDigestTest,
    ::testing::Values(DigestCase{"Empty", 0, 1}, DigestCase{"SmallHashedHere", 100000, 16384},
                      // Crosses the threshold inside a piece: the thread starts mid-file.
                      DigestCase{"LargeHashedHereThenOnAThread",
                                 FileDigest::kThreadedFrom + 3 * kMiB, 256 * 1024 + 7},
                      DigestCase{"LargeInOnePiece", FileDigest::kThreadedFrom + 1,
                                 FileDigest::kThreadedFrom + 1}),
    [](const auto& info) { return info.param.name; });

// A file that turns out shorter than was reported cannot give a digest: the thread says so.
TEST(FileDigest, AFileShorterThanWrittenFails) {
  TempDir folder;
  service::FileHandle file = DownloadFolder(folder.path()).create();
  FileDigest digest(file.fd());
  digest.written(std::string(FileDigest::kThreadedFrom, 'x'));  // never reached the file
  EXPECT_THROW(digest.finish(), std::runtime_error);
}

}  // namespace
}  // namespace quonserver::testing
