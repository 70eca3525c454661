// SPDX-License-Identifier: Apache-2.0
// Looking a job list over with a SAX pass (no tree), then cutting one job's text at a time out
// of it and decoding just that.
#include "quonserver/worker/job_list.h"

#include <stdexcept>

#include "quonserver/logging/redaction.h"
#include "quonserver/python27/python_values.h"

namespace quonserver {

namespace {

using nlohmann::json;

bool isJsonBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The top level of a JSON text: its kind, how many elements or members it has, and its value
// when it is a scalar. Nesting deeper than the reply decoder takes makes it "not JSON", as the
// decoder would have it.
class Shape : public json::json_sax_t {
 public:
  json::value_t kind = json::value_t::discarded;
  std::size_t children = 0;
  json scalar;
  bool tooDeep = false;

  bool null() override { return value(json(nullptr)); }
  bool boolean(bool b) override { return value(json(b)); }
  bool number_integer(number_integer_t n) override { return value(json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return value(json(n)); }
  bool number_float(number_float_t n, const string_t&) override { return value(json(n)); }
  bool string(string_t& s) override { return value(depth_ == 0 ? json(std::move(s)) : json()); }
  bool binary(binary_t&) override { return value(json()); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    return false;
  }

 private:
  bool value(json v) {
    if (depth_ == 0) {
      kind = v.type();
      scalar = std::move(v);
    } else if (depth_ == 1) {
      ++children;
    }
    return true;
  }
  bool open(json::value_t type) {
    if (depth_ == 0) kind = type;
    if (depth_ == 1) ++children;
    if (++depth_ > service::Reply::maxDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
};

// Where the JSON value starting at `from` ends; the text is known to be valid JSON.
std::size_t valueEnd(std::string_view text, std::size_t from) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;  // the list's own end: a scalar ends before it
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || isJsonBlank(c))) {
      return i;
    }
  }
  return text.size();
}

// A large job, decoded as far as the worker reads it: an object keeps "id" and "href", any
// container inside them is emptied; any other value keeps its kind but not its elements.
json decodeCutDown(std::string_view text) {
  const bool object = text.front() == '{';
  return json::parse(text, [object](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0) return true;
    if (object && depth == 1 && event == json::parse_event_t::key) {
      return parsed == "id" || parsed == "href";
    }
    const bool ends =
        event == json::parse_event_t::object_end || event == json::parse_event_t::array_end;
    return ends || (object && depth == 1);
  });
}

}  // namespace

JobList::JobList(const service::Reply& reply) : reply_(reply), text_(reply.body()) {
  if (text_.size() <= kWholeUpTo) {
    // A short reply is decoded whole, as any other reply is.
    length_ = reply.length();
    isList_ = reply.isJson() && reply.json().is_array();
    typeName_ = reply.typeName();
  } else {
    Shape shape;
    bool json = false;
    try {
      json = json::sax_parse(text_, &shape) && !shape.tooDeep;
    } catch (const json::exception&) {
      json = false;
    }
    if (!json) {
      length_ = text_.size();  // the raw body: a byte string
      typeName_ = "str";
    } else if (shape.kind == json::value_t::array || shape.kind == json::value_t::object) {
      length_ = shape.children;
      isList_ = shape.kind == json::value_t::array;
      typeName_ = isList_ ? "list" : "dict";
    } else {
      length_ = text::length(shape.scalar);
      typeName_ = std::string(text::typeName(shape.scalar));
    }
  }
  restart();
}

void JobList::restart() {
  if (isList_) at_ = text_.find('[') + 1;
  taken_ = 0;
}

std::string JobList::preview(std::size_t limit) const {
  if (text_.size() > kWholeUpTo) return "<" + std::to_string(text_.size()) + " bytes>";
  if (reply_.isJson()) return logging::recordRepr(reply_.json(), limit);
  return text::reprBytes(text_, limit);
}

json JobList::next() {
  if (atEnd()) throw std::logic_error("no further job in the list");
  while (isJsonBlank(text_[at_]) || text_[at_] == ',') ++at_;
  const std::size_t end = valueEnd(text_, at_);
  const std::string_view job = text_.substr(at_, end - at_);
  at_ = end;
  ++taken_;
  return job.size() <= kWholeUpTo ? json::parse(job) : decodeCutDown(job);
}

}  // namespace quonserver
