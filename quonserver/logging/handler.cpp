// SPDX-License-Identifier: Apache-2.0
// Handler dispatch: level and filters, one record at a time, failures reported and dropped.
#include "quonserver/logging/handler.h"

#include <exception>

#include "quonserver/logging/handler_error.h"
#include "quonserver/python27/formatter.h"

namespace quonserver::logging {

bool Filter::filter(const LogRecord& record) const {
  if (name_.empty() || record.name == name_) return true;
  return record.name.size() > name_.size() && record.name.starts_with(name_) &&
         record.name[name_.size()] == '.';
}

Handler::Handler() = default;
Handler::~Handler() = default;

void Handler::setFormatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(lock_);
  formatter_ = std::move(formatter);
}

void Handler::addFilter(std::shared_ptr<const Filter> filter) {
  std::lock_guard lock(lock_);
  for (const auto& f : filters_)
    if (f == filter) return;
  filters_.push_back(std::move(filter));
}

void Handler::removeFilter(const std::shared_ptr<const Filter>& filter) {
  std::lock_guard lock(lock_);
  std::erase(filters_, filter);
}

void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
  std::lock_guard lock(lock_);
  try {
    for (const auto& f : filters_)
      if (!f->filter(record)) return;
    emit(record);
  } catch (const std::exception& e) {
    // A failing handler drops the record and says so on stderr; the relay goes on.
    reportHandlerError(record, e.what());
  } catch (...) {
    reportHandlerError(record, "unknown error");
  }
}

bool Handler::reopen() {
  std::lock_guard lock(lock_);
  return reopenFile();
}

std::string Handler::format(const LogRecord& record) const {
  // Never destroyed: the worker may still log while the process exits.
  static const Formatter* defaultFormatter = new Formatter();
  // Called from emit, under lock_.
  return (formatter_ ? *formatter_ : *defaultFormatter).format(record);
}

}  // namespace quonserver::logging
