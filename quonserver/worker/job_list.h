// SPDX-License-Identifier: Apache-2.0
// The job list as the worker reads it: the reply's text, held once, with each job decoded only
// when its turn comes and a large job cut down to what the worker reads of it. A list of many
// small jobs thus costs little more than its own bytes, where a decoded tree of it would cost
// tens of times as much.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quonserver/service/reply.h"

namespace quonserver {

class JobList {
 public:
  // Jobs whose text is longer than this keep only their "id" and "href" (containers in them
  // emptied); a non-object keeps its kind. Shorter ones are decoded whole.
  static constexpr std::size_t kWholeUpTo = std::size_t{64} << 10;

  // Looks the reply over without building its tree; `reply` must outlive the list.
  explicit JobList(const service::Reply& reply);

  // Python's len() of the reply (elements, members, characters or bytes); nullopt where len()
  // raises.
  std::optional<std::size_t> length() const { return length_; }
  // Whether the reply is a JSON array.
  bool isList() const { return isList_; }
  // The Python type name of the reply ("list", "dict", "str" ...).
  const std::string& typeName() const { return typeName_; }
  // A reply that is not a list, shown for a record: redacted and cut to `limit` characters;
  // a large one by its size only.
  std::string preview(std::size_t limit) const;

  // The number of jobs, and the next one in list order; only when isList().
  std::size_t size() const { return isList_ ? *length_ : 0; }
  bool atEnd() const { return taken_ == size(); }
  nlohmann::json next();
  // Back to the first job, for another walk through the list.
  void restart();

 private:
  const service::Reply& reply_;
  std::string_view text_;
  std::optional<std::size_t> length_;
  bool isList_ = false;
  std::string typeName_;
  std::size_t at_ = 0;  // in text_, where the next job's search starts
  std::size_t taken_ = 0;
};

}  // namespace quonserver
