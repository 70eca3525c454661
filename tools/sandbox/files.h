// SPDX-License-Identifier: Apache-2.0
// Whole-file reads and writes for the sandbox's state folder: certificates, keys, the
// endpoints file, and what the command-line tool writes or submits.
#pragma once

#include <filesystem>
#include <string>

namespace quonserver::sandbox {

// Throws std::runtime_error naming the file.
std::string readFile(const std::filesystem::path& path);

// Replaces the file's content, creating missing parent folders. A secret (a private key) is
// readable by its owner only from the moment it exists. Throws std::runtime_error naming the file.
void writeFile(const std::filesystem::path& path, const std::string& text, bool secret = false);

}  // namespace quonserver::sandbox
