// Delivery into a spool folder: each document appears whole, under a name that sorts in
// arrival order ("0000000001-20261212T215000Z.pdf"), or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quonserver::senders {

class FolderSpool {
 public:
  // Uses the folder, creating it when only its last component is missing. Numbering continues
  // after the highest-numbered file already there. Throws std::runtime_error.
  explicit FolderSpool(std::string folder);

  // Writes a temporary file, syncs it, then renames it to its final name. Throws
  // std::runtime_error and leaves no file behind on failure.
  void deliver(std::string_view document);

  const std::string& folder() const { return folder_; }
  std::uint64_t nextNumber() const { return next_; }

 private:
  std::string folder_;
  std::uint64_t next_ = 1;
};

}  // namespace quonserver::senders
