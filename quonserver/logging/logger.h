// SPDX-License-Identifier: Apache-2.0
// Python-style loggers, and %-style templates whose arguments are substituted only when a
// record is emitted. Brings in levels, records, handlers and getLogger, so callers need no more.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/logging/config_generation.h"
#include "quonserver/logging/handler.h"
#include "quonserver/logging/logger_registry.h"
#include "quonserver/logging/source_location.h"
#include "quonserver/logging/thread_name.h"
#include "quonserver/python27/levels.h"
#include "quonserver/python27/log_record.h"

namespace quonserver::logging {

// A %-style template and the call site it was written at.
struct Template {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Template(
      const S& text, SourceLocation where = SourceLocation::current())
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

class Logger {
 public:
  explicit Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void setLevel(int level);
  int level() const { return level_.load(std::memory_order_relaxed); }
  int getEffectiveLevel() const;
  bool isEnabledFor(int level) const { return level >= getEffectiveLevel(); }
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  void setPropagate(bool propagate) {
    propagate_.store(propagate);
    detail::configChanged();
  }
  bool propagate() const { return propagate_.load(); }
  Logger* parent() const { return parent_.load(std::memory_order_acquire); }
  // A disabled logger drops every record of its own (its descendants are unaffected).
  void setDisabled(bool disabled);
  bool disabled() const { return disabled_.load(); }
  void addFilter(std::shared_ptr<const Filter> filter);
  void removeFilter(const std::shared_ptr<const Filter>& filter);
  std::vector<std::shared_ptr<const Filter>> filters() const;
  // Whether a record of this level would reach some handler's emit: the cheap check made
  // before any argument is substituted. Cached until the configuration changes.
  bool wouldEmit(int level) const;

  template <class... A>
  void debug(Template t, const A&... a) {
    log(DEBUG, t, a...);
  }
  template <class... A>
  void info(Template t, const A&... a) {
    log(INFO, t, a...);
  }
  template <class... A>
  void warning(Template t, const A&... a) {
    log(WARNING, t, a...);
  }
  template <class... A>
  void error(Template t, const A&... a) {
    log(ERROR, t, a...);
  }
  template <class... A>
  void critical(Template t, const A&... a) {
    log(CRITICAL, t, a...);
  }
  // ERROR record with the description of the exception being handled appended.
  template <class... A>
  void exception(Template t, const A&... a) {
    if (wouldEmit(ERROR)) emit(ERROR, t, render(t, a...), describe(std::current_exception()));
  }

  template <class... A>
  void log(int level, Template t, const A&... a) {
    if (wouldEmit(level)) emit(level, t, render(t, a...), {});
  }

 private:
  template <class... A>
  static std::string render(Template t, const A&... a) {
    if constexpr (sizeof...(A) == 0) {
      return std::string(t.text);  // no arguments: used as it stands, '%' included
    } else {
      return substitute(t.text, fmt::make_printf_args(a...));
    }
  }
  // The printf engine, compiled once in logger.cpp instead of in every file that logs.
  static std::string substitute(std::string_view text, fmt::printf_args args);
  static std::string describe(std::exception_ptr e);
  void emit(int level, const Template& t, std::string msg, std::string excText);

  int computeThreshold() const;
  friend class Registry;

  std::string name_;
  std::atomic<Logger*> parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  std::atomic<bool> disabled_{false};
  // Generation (high 32 bits) and the lowest level some handler would emit (low 32 bits).
  mutable std::atomic<std::uint64_t> threshold_{0};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
  std::vector<std::shared_ptr<const Filter>> filters_;
};

}  // namespace quonserver::logging
