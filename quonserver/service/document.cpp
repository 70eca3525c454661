// SPDX-License-Identifier: Apache-2.0
// Documents as read-only mappings of their download files, and the truth test on their text.
#include "quonserver/service/document.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "quonserver/service/reply.h"
#include "quonserver/service/service_errors.h"

namespace quonserver::service {

namespace {

bool isJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Texts up to this long are judged by decoding them as any reply is decoded.
constexpr std::size_t kDecodedUpTo = 4096;

// A long JSON number: whether it is valid and decodes to zero (underflow included), from its
// first significant digits and its exponent instead of the whole token.
bool isZeroNumber(std::string_view number) {
  std::size_t i = 0;
  const bool negative = number[i] == '-';
  if (negative) ++i;
  std::string digits;   // the significant digits, from the first that is not 0, at most 40
  long long scale = 0;  // where the decimal point sits relative to `digits`
  auto takeDigits = [&](bool fraction) {
    const std::size_t from = i;
    for (; i < number.size() && isDigit(number[i]); ++i) {
      if (digits.empty() && number[i] == '0') {
        if (fraction) --scale;
        continue;
      }
      if (digits.size() < 40) digits += number[i];
      if (!fraction) ++scale;
    }
    return i - from;
  };
  if (i >= number.size()) return false;
  if (number[i] == '0') {
    ++i;
  } else if (takeDigits(false) == 0) {
    return false;
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    if (takeDigits(true) == 0) return false;
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) minus = number[i++] == '-';
    const std::size_t from = i;
    for (; i < number.size() && isDigit(number[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (i == from) return false;
    if (minus) exponent = -exponent;
  }
  if (i != number.size()) return false;
  if (digits.empty()) return true;
  const std::string shortForm = "0." + digits + "e" + std::to_string(scale + exponent);
  return std::strtod(shortForm.c_str(), nullptr) == 0;
}

}  // namespace

bool isFalseJsonText(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty() && isJsonBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isJsonBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;  // blank is not JSON
  if (text.size() <= kDecodedUpTo) {
    const Reply reply = Reply::fromBytes(std::string(text));
    return reply.isJson() && !reply.truth();
  }
  // Longer false values can only be an empty array or object with blanks inside, or zero.
  const char first = text.front();
  if (first == '[' || first == '{') {
    if (text.back() != (first == '[' ? ']' : '}')) return false;
    for (char c : text.substr(1, text.size() - 2)) {
      if (!isJsonBlank(c)) return false;
    }
    return true;
  }
  if (first == '-' || isDigit(first)) return isZeroNumber(text);
  return false;
}

Document Document::mapFile(FileHandle file, std::size_t size, std::string sha256,
                           const std::string& folder) {
  Document document;
  document.sha256_ = std::move(sha256);
  if (size == 0) return document;
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd(), 0);
  if (mapping == MAP_FAILED) {
    throw DocumentFileError(folder + ": cannot map the document's file: " + std::strerror(errno));
  }
  ::madvise(mapping, size, MADV_SEQUENTIAL);  // a hint: senders read a document front to back
  document.mapping_ = mapping;
  document.data_ = static_cast<const char*>(mapping);
  document.size_ = size;
  return document;  // the mapping keeps the file; its handle may go
}

Document Document::fromBytes(std::string bytes, std::string sha256) {
  Document document;
  document.held_ = std::move(bytes);
  document.data_ = document.held_.data();
  document.size_ = document.held_.size();
  document.sha256_ = std::move(sha256);
  return document;
}

Document::~Document() {
  unmap();
}

Document::Document(Document&& other) noexcept {
  *this = std::move(other);
}

Document& Document::operator=(Document&& other) noexcept {
  if (this == &other) return *this;
  unmap();
  mapping_ = std::exchange(other.mapping_, nullptr);
  held_ = std::move(other.held_);
  size_ = std::exchange(other.size_, 0);
  data_ = mapping_ ? static_cast<const char*>(mapping_) : held_.data();
  other.data_ = "";
  other.held_.clear();
  sha256_ = std::move(other.sha256_);
  return *this;
}

void Document::unmap() {
  if (mapping_) ::munmap(mapping_, size_);
  mapping_ = nullptr;
}

bool Document::truth() const {
  return size_ > 0 && !isFalseJsonText(bytes());
}

}  // namespace quonserver::service
