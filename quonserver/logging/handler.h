// SPDX-License-Identifier: Apache-2.0
// Handlers, which emit the records that reach them one at a time, and the filters that
// handlers and loggers apply by logger name.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quonserver/logging/config_generation.h"
#include "quonserver/python27/levels.h"
#include "quonserver/python27/log_record.h"

namespace quonserver::logging {

class Formatter;

// Passes records of one logger and its descendants ("a.b" passes "a.b" and "a.b.c");
// an empty name passes everything.
class Filter {
 public:
  explicit Filter(std::string name = "") : name_(std::move(name)) {}
  virtual ~Filter() = default;
  virtual bool filter(const LogRecord& record) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class Handler {
 public:
  Handler();
  virtual ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  void setLevel(int level) {
    level_.store(level, std::memory_order_relaxed);
    detail::configChanged();
  }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Called for every record that reaches the handler; filters by the handler's level first.
  // Records are emitted one at a time per handler, so lines never interleave. A handler that
  // hands records to a framework with its own locking overrides this to take no lock of ours.
  virtual void handle(const LogRecord& record);
  virtual void flush() {}
  // Closes and opens again the file the handler writes to, between two records, for an
  // operator who moved it (logrotate's postrotate). True when the handler writes a file; throws
  // when the file cannot be opened again, the old one then still in use.
  bool reopen();

  // nullptr restores the default formatter, %(message)s.
  void setFormatter(std::shared_ptr<const Formatter> formatter);
  void addFilter(std::shared_ptr<const Filter> filter);
  void removeFilter(const std::shared_ptr<const Filter>& filter);

 protected:
  // Writes one record. Must never throw into the caller; a failing write drops the record.
  virtual void emit(const LogRecord& record) = 0;
  // reopen()'s work, under the handler's lock; a handler without a file has nothing to do.
  virtual bool reopenFile() { return false; }
  // The record rendered by this handler's formatter, exception text included.
  std::string format(const LogRecord& record) const;

 private:
  std::atomic<int> level_{NOTSET};
  std::mutex lock_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<const Filter>> filters_;
};

}  // namespace quonserver::logging
