// SPDX-License-Identifier: Apache-2.0
// A document written block by block ends up whole in its file with the digest of the whole,
// whether it was written on the caller's thread, on a thread of its own, or both in turn; and a
// block the thread could not write fails the document, naming the folder.
#include "quonserver/service/document_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "quonserver/service/download_folder.h"
#include "quonserver/text/sha256.h"
#include "tests/support/temp_dir.h"

namespace quonserver::testing {
namespace {

using service::DocumentWriter;
using service::DownloadFolder;

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string patterned(std::size_t size) {
  std::string source(size, '\0');
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 131 % 251);
  return source;
}

std::string contentsOf(int fd) {
  std::string contents;
  char buffer[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
    if (got <= 0) break;
    contents.append(buffer, static_cast<std::size_t>(got));
    at += got;
  }
  return contents;
}

struct WriteCase {
  const char* name;
  std::size_t size;
  std::size_t block;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

class DocumentWriterTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DocumentWriterTest, WritesTheWholeDocumentAndGivesItsDigest) {
  const WriteCase& c = GetParam();
  TempDir folder;
  service::FileHandle file = DownloadFolder(folder.path()).create();
  const std::string source = patterned(c.size);
  DocumentWriter writer(file.fd(), folder.path());
  std::string block;
  block.reserve(c.block);
  for (std::size_t at = 0; at < source.size(); at += c.block) {
    block.assign(source, at, c.block);
    writer.write(block);
    ASSERT_TRUE(block.empty());
    ASSERT_GE(block.capacity(), c.block);
  }
  EXPECT_EQ(writer.finish(), text::sha256Hex(source));
  EXPECT_TRUE(contentsOf(file.fd()) == source);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, DocumentWriterTest,
    ::testing::Values(WriteCase{"Empty", 0, 1}, WriteCase{"SmallWrittenHere", 100000, 16384},
                      // Crosses the threshold inside a block: the thread takes over mid-file.
                      WriteCase{"LargeWrittenHereThenOnAThread",
                                DocumentWriter::kThreadedFrom + 3 * kMiB, kMiB + 7},
                      WriteCase{"LargeInOneBlockThenOneByte", DocumentWriter::kThreadedFrom + 1,
                                DocumentWriter::kThreadedFrom}),
    [](const auto& info) { return info.param.name; });

// The thread's write fails (its file turned read-only under it): a later block is refused with
// the reason, and so is the digest.
TEST(DocumentWriter, ABlockTheThreadCannotWriteFailsTheDocument) {
  TempDir folder;
  service::FileHandle file = DownloadFolder(folder.path()).create();
  DocumentWriter writer(file.fd(), folder.path());
  std::string block(DocumentWriter::kThreadedFrom, 'x');
  writer.write(block);  // written here; the thread starts
  const int readOnly = ::open(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), O_RDONLY);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(::dup2(readOnly, file.fd()), file.fd());
  ::close(readOnly);
  // The thread fails on the first block it takes and takes no more: once the queue is full,
  // the next block is refused.
  std::string refusal;
  for (std::size_t i = 0; i < DocumentWriter::kQueued + 2 && refusal.empty(); ++i) {
    block.assign(kMiB, 'y');
    try {
      writer.write(block);
    } catch (const std::runtime_error& e) {
      refusal = e.what();
    }
  }
  const std::string expected = "cannot write the document into " + folder.path().string() + ": ";
  EXPECT_EQ(refusal.substr(0, expected.size()), expected) << refusal;
  EXPECT_THROW(writer.finish(), std::runtime_error);
}

}  // namespace
}  // namespace quonserver::testing
