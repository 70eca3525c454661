// SPDX-License-Identifier: Apache-2.0
// Atomic, idempotent delivery of documents into a spool folder that one sender owns.
#include "plugins/folder_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quonserver::senders {

namespace {

// Temporary files start with a dot and never look like a finished document.
constexpr std::string_view kTemporaryPrefix = ".incoming-";
// Readable by the pick-up, writable by the owner alone, narrowed by the umask (the packaged unit's
// 0027 leaves the folder's group). Never wider, whatever the umask: a pick-up that reads the
// documents as another user must keep working.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kDocumentMode = 0644;

// A new temporary file of kDocumentMode, less the umask, under a name no other file has.
UniqueFd createTemporary(const std::string& folder, std::string& path) {
  static std::atomic<unsigned> counter{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = folder + "/" + std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "-" +
           std::to_string(counter++) + "-" + std::to_string(entropy());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDocumentMode));
    if (fd || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd(-1);
}
constexpr std::string_view kNamePrefix = "job-";
constexpr std::string_view kExtension = ".pdf";
// Longest encoded id kept whole; with prefix and extension this stays under NAME_MAX (255).
constexpr std::size_t kLongestEncodedId = 240;
// What a too-long encoded id keeps before its digest: 4 + 170 + 1 + 64 + 4 = 243 bytes.
constexpr std::size_t kKeptPrefix = 170;

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute SHA-256 of a job id");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void writeAll(int fd, std::string_view data, const std::string& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write " + file, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void syncFolder(int fd, const std::string& folder) {
  if (::fsync(fd) != 0) fail("cannot sync spool folder " + folder, errno);
}

}  // namespace

std::string spoolFileName(std::string_view jobIdJson) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char ch : jobIdJson) {
    auto c = static_cast<unsigned char>(ch);
    if (keptAsIs(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (encoded.size() > kLongestEncodedId) {
    // '~' is never part of an encoded id, so a digest name cannot equal a plain one.
    std::size_t keep = kKeptPrefix;
    while (keep > 0 && (encoded[keep - 1] == '%' || (keep > 1 && encoded[keep - 2] == '%'))) {
      --keep;  // do not cut an escape in half
    }
    encoded = encoded.substr(0, keep) + "~" + sha256Hex(jobIdJson);
  }
  return std::string(kNamePrefix) + encoded + std::string(kExtension);
}

FolderSpool::FolderSpool(std::string folder) : folder_(std::move(folder)) {
  take();
}

void FolderSpool::take() {
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0) {
    if (errno != ENOENT) fail("spool folder " + folder_, errno);
    auto parent = std::filesystem::path(folder_).parent_path();
    if (parent.empty()) parent = ".";
    struct stat parentStat {};
    if (::stat(parent.c_str(), &parentStat) != 0 || !S_ISDIR(parentStat.st_mode)) {
      throw std::runtime_error("spool folder " + folder_ + " does not exist and neither does " +
                               parent.string());
    }
    if (::mkdir(folder_.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      fail("cannot create spool folder " + folder_, errno);
    }
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error("spool folder " + folder_ + " exists but is not a folder");
  }
  if (::access(folder_.c_str(), W_OK | X_OK) != 0) {
    fail("cannot write into spool folder " + folder_, errno);
  }

  // Two senders on one folder would overwrite each other's documents. The kernel drops the lock
  // with the last descriptor, so a killed sender leaves no stale lock.
  UniqueFd lock(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock) fail("cannot open spool folder " + folder_, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      throw std::runtime_error("spool folder " + folder_ +
                               " is in use by another sender (it holds the folder's lock)");
    }
    fail("cannot lock spool folder " + folder_, errno);
  }
  lock_ = std::move(lock);

  // Only now, with the folder ours, can a temporary file be nobody's but a dead sender's.
  std::vector<std::string> leftovers;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
    if (!dir) fail("cannot list spool folder " + folder_, errno);
    while (const dirent* entry = ::readdir(dir.get())) {
      if (std::string_view(entry->d_name).starts_with(kTemporaryPrefix)) {
        leftovers.emplace_back(entry->d_name);
      }
    }
  }
  for (const auto& name : leftovers) {
    std::string path = folder_ + "/" + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      fail("cannot remove leftover temporary file " + path, errno);
    }
    ++removedLeftovers_;
  }
  if (!leftovers.empty()) syncFolder(lock_.get(), folder_);
}

bool FolderSpool::replaced() const {
  struct stat held {};
  struct stat now {};
  if (::fstat(lock_.get(), &held) != 0) fail("cannot look at spool folder " + folder_, errno);
  if (::stat(folder_.c_str(), &now) != 0) return true;
  return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
}

void FolderSpool::deliver(std::string_view document, std::string_view jobIdJson,
                          std::chrono::milliseconds pauseBeforeRename) {
  // The lock belongs to the folder we opened: once that was deleted or renamed away, the name
  // stands for a folder nobody holds, and a second sender could take it beside us.
  if (replaced()) {
    try {
      take();
    } catch (const std::exception& e) {
      throw std::runtime_error("spool folder " + folder_ +
                               " was deleted or replaced while this sender ran; taking the new "
                               "one failed: " +
                               e.what());
    }
  }
  const std::string name = folder_ + "/" + spoolFileName(jobIdJson);
  std::string temporary;
  UniqueFd fd = createTemporary(folder_, temporary);
  if (!fd) fail("cannot create a temporary file in " + folder_, errno);
  try {
    writeAll(fd.get(), document, temporary);
    if (::fsync(fd.get()) != 0) fail("cannot sync " + temporary, errno);
    if (fd.close() != 0) fail("cannot close " + temporary, errno);
    if (pauseBeforeRename.count() > 0) std::this_thread::sleep_for(pauseBeforeRename);
    // Replaces the file of an earlier hand-over of the same job in one step.
    if (::rename(temporary.c_str(), name.c_str()) != 0) {
      fail("cannot rename " + temporary + " to " + name, errno);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  // The rename is durable only once the folder itself is synced.
  syncFolder(lock_.get(), folder_);
}

}  // namespace quonserver::senders
