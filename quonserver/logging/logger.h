// Python-style logging: named loggers in a dotted hierarchy, levels, handlers,
// and %-style templates whose arguments are substituted only when a record is emitted.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/logging/source_location.h"

namespace quonserver::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;
inline constexpr int WARN = WARNING;
inline constexpr int FATAL = CRITICAL;

// The Python name of a level ("DEBUG", ...), or "Level N" for other numbers.
std::string levelName(int level);

// A %-style template and the call site it was written at.
struct Template {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> Template(
      const S& text, SourceLocation where = SourceLocation::current())
      : text(text), where(where) {}
  std::string_view text;
  SourceLocation where;
};

// One log event, as the handlers and formatters see it.
struct LogRecord {
  std::string name;
  int levelno = NOTSET;
  std::string msg;  // the message with its arguments substituted
  std::chrono::system_clock::time_point created;
  std::string pathname;
  int lineno = 0;
  std::string funcName;
  unsigned long thread = 0;
  std::string threadName;
  int process = 0;
  std::string excText;  // description of an exception, appended after the record
};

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

// Where records get their creation time; tests install a fixed one.
class RecordClock {
 public:
  virtual ~RecordClock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// Installs the clock records are stamped with (nullptr: the system clock). The clock must
// outlive every record created while it is installed.
void setRecordClock(const RecordClock* clock);
std::chrono::system_clock::time_point recordTime();
// When logging started, the origin of %(relativeCreated)d.
std::chrono::system_clock::time_point startTime();

// Names the calling thread for %(threadName)s; the main thread is "MainThread" already.
void setThreadName(std::string name);
std::string currentThreadName();

namespace detail {
// Bumped by every change that can alter which records some handler would emit.
void configChanged();
}  // namespace detail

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

  // nullptr restores the default formatter, %(message)s.
  void setFormatter(std::shared_ptr<const Formatter> formatter);
  void addFilter(std::shared_ptr<const Filter> filter);
  void removeFilter(const std::shared_ptr<const Filter>& filter);

 protected:
  // Writes one record. Must never throw into the caller; a failing write drops the record.
  virtual void emit(const LogRecord& record) = 0;
  // The record rendered by this handler's formatter, exception text included.
  std::string format(const LogRecord& record) const;

 private:
  std::atomic<int> level_{NOTSET};
  std::mutex lock_;
  std::shared_ptr<const Formatter> formatter_;
  std::vector<std::shared_ptr<const Filter>> filters_;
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
      try {
        return fmt::sprintf(fmt::string_view(t.text.data(), t.text.size()), a...);
      } catch (const std::exception& e) {
        return std::string(t.text) + " [bad log arguments: " + e.what() + "]";
      }
    }
  }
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

// The logger of that dotted name, created on first use; "" (or "root") is the root logger.
Logger& getLogger(std::string_view name = "");

// Flushes every handler of every logger; called before the process exits.
void flushAll();

// Every logger created so far, root excluded, by name.
std::vector<Logger*> existingLoggers();

}  // namespace quonserver::logging
