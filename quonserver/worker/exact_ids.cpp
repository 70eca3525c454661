// SPDX-License-Identifier: Apache-2.0
// A SAX scan of the job list: nlohmann hands number_float the token's text, which is how an
// integer beyond 64 bits keeps its digits. No tree is built; depth is counted, not recursed.
#include "quonserver/worker/exact_ids.h"

#include <nlohmann/json.hpp>

namespace quonserver {

namespace {

using nlohmann::json;

class IdScanner : public json::json_sax_t {
 public:
  std::map<std::size_t, std::string> ids;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t& text) override {
    if (depth_ == 2 && idNext_ && text.find_first_of(".eE") == std::string::npos) {
      ids[index_] = text;
    }
    return value();
  }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    value();
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    idNext_ = depth_ == 2 && listed_ && name == "id";
    if (idNext_) ids.erase(index_);  // a repeated "id": the last one counts
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) listed_ = true;
    value();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    ids.clear();
    return false;
  }

 private:
  // Every value (or container start) at depth 1 is the next job; any value ends a pending key.
  bool value() {
    if (depth_ == 1 && listed_) index_ = started_++;
    if (depth_ == 2) idNext_ = false;
    return true;
  }

  int depth_ = 0;
  bool listed_ = false;
  bool idNext_ = false;
  std::size_t started_ = 0;
  std::size_t index_ = 0;
};

}  // namespace

std::map<std::size_t, std::string> exactIntegerIds(std::string_view listText) {
  IdScanner scanner;
  try {
    json::sax_parse(listText, &scanner);
  } catch (const json::exception&) {
    return {};
  }
  return std::move(scanner.ids);
}

}  // namespace quonserver
