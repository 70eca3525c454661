// SPDX-License-Identifier: Apache-2.0
// A downloaded document as the worker hands it on: its exact bytes, read-only, with their
// SHA-256. In production a document past 1 MiB is a read-only mapping of the
// download's file, so a document of any size costs page cache, not the process's own memory;
// a smaller one stays in the buffer it arrived in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "quonserver/service/download_folder.h"

namespace quonserver::service {

class Document {
 public:
  // No document: empty.
  Document() = default;
  // Maps the first `size` bytes of `file` read-only. Throws DocumentFileError.
  static Document mapFile(FileHandle file, std::size_t size, std::string sha256,
                          const std::string& folder);
  // Bytes held in memory: a small download, and tests and fakes.
  static Document fromBytes(std::string bytes, std::string sha256 = {});

  ~Document();
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  std::string_view bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  // Lower-case hex; empty when nobody hashed the bytes on their way in.
  const std::string& sha256() const { return sha256_; }
  // Python's truth test on what a download returned: false for an empty body and for a body
  // that decodes to a false JSON value ([], {}, "", 0, false, null). Decided from the first
  // significant bytes; no large document is loaded for it.
  bool truth() const;

 private:
  void unmap();

  const char* data_ = "";
  std::size_t size_ = 0;
  void* mapping_ = nullptr;  // when the bytes are a mapping
  std::string held_;         // when they are in memory
  std::string sha256_;
};

// Whether `text` is JSON that decodes to a false value (see Document::truth), judged as the
// reply decoder judges it.
bool isFalseJsonText(std::string_view text);

}  // namespace quonserver::service
