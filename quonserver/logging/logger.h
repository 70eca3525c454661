// Python-style logging: named loggers in a dotted hierarchy, levels, handlers,
// and %-style templates whose arguments are substituted only when a record is emitted.
#pragma once

#include <fmt/printf.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quonserver::logging {

inline constexpr int NOTSET = 0;
inline constexpr int DEBUG = 10;
inline constexpr int INFO = 20;
inline constexpr int WARNING = 30;
inline constexpr int ERROR = 40;
inline constexpr int CRITICAL = 50;

// The Python name of a level ("DEBUG", ...), or "Level N" for other numbers.
std::string levelName(int level);

// A %-style template and the call site it was written at.
struct Template {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Template(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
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

class Handler {
 public:
  virtual ~Handler() = default;
  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  // Called for every record that reaches the handler; filters by the handler's level first.
  void handle(const LogRecord& record);
  virtual void flush() {}

 protected:
  // Writes one record. Must never throw into the caller; a failing write drops the record.
  virtual void emit(const LogRecord& record) = 0;

 private:
  std::atomic<int> level_{NOTSET};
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
  void setPropagate(bool propagate) { propagate_.store(propagate); }
  bool propagate() const { return propagate_.load(); }
  Logger* parent() const { return parent_; }

  template <class... A>
  void debug(Template t, const A&... a) { log(DEBUG, t, a...); }
  template <class... A>
  void info(Template t, const A&... a) { log(INFO, t, a...); }
  template <class... A>
  void warning(Template t, const A&... a) { log(WARNING, t, a...); }
  template <class... A>
  void error(Template t, const A&... a) { log(ERROR, t, a...); }
  template <class... A>
  void critical(Template t, const A&... a) { log(CRITICAL, t, a...); }
  // ERROR record with the description of the exception being handled appended.
  template <class... A>
  void exception(Template t, const A&... a) {
    if (isEnabledFor(ERROR)) emit(ERROR, t, render(t, a...), describe(std::current_exception()));
  }

  template <class... A>
  void log(int level, Template t, const A&... a) {
    if (isEnabledFor(level)) emit(level, t, render(t, a...), {});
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

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  std::atomic<bool> propagate_{true};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" (or "root") is the root logger.
Logger& getLogger(std::string_view name = "");

// Flushes every handler of every logger; called before the process exits.
void flushAll();

}  // namespace quonserver::logging
