// SPDX-License-Identifier: Apache-2.0
// Damage as a disk does it: pages of an SQLite file overwritten in place, for the tests of a
// journal that must be refused rather than fail every later write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quonserver::testing {

// Overwrites three 4 KiB pages near the end of `file` (the last pages of the table, which
// opening the file does not read) with `fill`.
inline void overwritePagesNearTheEnd(const std::filesystem::path& file, char fill) {
  const std::uintmax_t pages = std::filesystem::file_size(file) / 4096;
  ASSERT_GT(pages, 8u);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(4096, fill);
  for (std::uintmax_t page : {pages - 1, pages - 3, pages - 5}) {
    f.seekp(static_cast<std::streamoff>(page - 1) * 4096);
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
}

}  // namespace quonserver::testing
