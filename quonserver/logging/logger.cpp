// SPDX-License-Identifier: Apache-2.0
// Loggers: the cheap check made before a record exists, record creation, and handing the
// record to the handlers of the logger and its ancestors.
#include "quonserver/logging/logger.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <typeinfo>

namespace quonserver::logging {

namespace {

// Python prints the "no handlers" notice once per process.
std::atomic<bool> noHandlerWarned{false};
// A threshold no level can reach. It is returned for a disabled logger, and for a logger without
// handlers once the "no handlers" notice has been printed.
constexpr int kNever = INT_MAX;

// The bare function name of a compiler signature ("void a::B::get(int) const" gives "get").
std::string shortFunctionName(std::string_view s) {
  // A trailing " [with ...]" template-argument list is cut first, so its brackets and parentheses
  // are not taken for the parameter list.
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  // Any name inside a lambda, however deeply nested, is reported as "<lambda>".
  if (auto lambda = s.rfind("::<lambda"); lambda != std::string_view::npos) return "<lambda>";
  if (s.starts_with("<lambda")) return "<lambda>";
  // Walks back from the last ')' counting depth to its matching '(' and cuts there, dropping the
  // parameters and any " const" after them: "void a::B::get(int) const" becomes "void a::B::get".
  auto close = s.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    // Starts at close itself; the unsigned index stops after reaching 0.
    for (std::size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  std::size_t end = s.size();
  // A trailing "<...>" of template arguments is cut the same way ("void f<int>" becomes "void f"),
  // except for operator>, whose '>' is part of the name.
  if (end > 0 && s[end - 1] == '>' && !s.ends_with("operator>")) {
    int depth = 0;
    for (std::size_t i = end; i-- > 0;) {
      if (s[i] == '>') ++depth;
      if (s[i] == '<' && --depth == 0) {
        end = i;
        break;
      }
    }
  }
  // Back to the last ':' or space, so "void a::B::get" gives "get".
  std::size_t begin = end;
  while (begin > 0 && s[begin - 1] != ':' && s[begin - 1] != ' ') --begin;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::setLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  detail::configChanged();
}

// The first level other than NOTSET found walking up the parents; NOTSET only when every logger up
// to the root has none.
int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l != nullptr; l = l->parent()) {
    int lv = l->level();
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

// The same handler added twice is kept once. The generation is bumped outside the mutex so every
// cached threshold is computed again.
void Logger::addHandler(std::shared_ptr<Handler> handler) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_)
      if (h == handler) return;
    handlers_.push_back(std::move(handler));
  }
  detail::configChanged();
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
  }
  detail::configChanged();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

void Logger::setDisabled(bool disabled) {
  disabled_.store(disabled);
  detail::configChanged();
}

void Logger::addFilter(std::shared_ptr<const Filter> filter) {
  std::lock_guard lock(mutex_);
  for (const auto& f : filters_)
    if (f == filter) return;
  filters_.push_back(std::move(filter));
}

void Logger::removeFilter(const std::shared_ptr<const Filter>& filter) {
  std::lock_guard lock(mutex_);
  std::erase(filters_, filter);
}

std::vector<std::shared_ptr<const Filter>> Logger::filters() const {
  std::lock_guard lock(mutex_);
  return filters_;
}

// The lowest level that reaches some handler: the higher of the effective level and the lowest
// handler level along the chain emit walks. For example, effective INFO with handlers at WARNING
// and DEBUG gives INFO.
int Logger::computeThreshold() const {
  if (disabled()) return kNever;
  int effective = getEffectiveLevel();
  bool anyHandler = false;
  int lowestHandler = kNever;
  // As in emit, the logger whose propagate is false is still searched, and the walk then stops.
  for (const Logger* l = this; l != nullptr; l = l->parent()) {
    std::lock_guard lock(l->mutex_);
    for (const auto& h : l->handlers_) {
      anyHandler = true;
      lowestHandler = std::min(lowestHandler, h->level());
    }
    if (!l->propagate()) break;
  }
  // With no handler at all the record is still made once, for the "no handlers" notice.
  if (!anyHandler) return noHandlerWarned.load() ? kNever : effective;
  return std::max(effective, lowestHandler);
}

bool Logger::wouldEmit(int level) const {
  // The generation is read before the cache. If the configuration changes while computeThreshold
  // runs, the value is stored under the older generation, and the next call computes it again.
  std::uint32_t gen = detail::generation.load(std::memory_order_acquire);
  std::uint64_t cached = threshold_.load(std::memory_order_acquire);
  int threshold;
  if (static_cast<std::uint32_t>(cached >> 32) == gen) {
    threshold = static_cast<int>(static_cast<std::uint32_t>(cached));
  } else {
    threshold = computeThreshold();
    threshold_.store((std::uint64_t{gen} << 32) | static_cast<std::uint32_t>(threshold),
                     std::memory_order_release);
  }
  return level >= threshold;
}

// A bad format or argument does not throw out of the log call; the template is logged as it
// stands, with the error text appended.
std::string Logger::substitute(std::string_view text, fmt::printf_args args) {
  try {
    return fmt::vsprintf(fmt::string_view(text.data(), text.size()), args);
  } catch (const std::exception& e) {
    return std::string(text) + " [bad log arguments: " + e.what() + "]";
  }
}

std::string Logger::describe(std::exception_ptr e) {
  if (!e) return "None";
  // Like the last line of a Python traceback: the bare class name, then the message.
  std::string type = "Exception";
  // The type comes from the exception being handled on this thread. Template arguments and
  // namespaces are stripped, so "ns::Err<int>" gives "Err".
  if (const std::type_info* t = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
    std::string full = status == 0 && demangled ? demangled : t->name();
    std::free(demangled);
    if (auto angle = full.find('<'); angle != std::string::npos) full.erase(angle);
    if (auto colon = full.rfind("::"); colon != std::string::npos) full.erase(0, colon + 2);
    if (!full.empty()) type = full;
  }
  try {
    // Rethrown only to reach what(); an exception not derived from std::exception gives just the
    // type name.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return type + ": " + ex.what();
  } catch (...) {
    return type;
  }
}

void Logger::emit(int level, const Template& t, std::string msg, std::string excText) {
  if (disabled()) return;
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.msg = std::move(msg);
  record.created = recordTime();
  record.pathname = t.where.file_name();
  record.lineno = static_cast<int>(t.where.line());
  record.funcName = shortFunctionName(t.where.function_name());
  record.thread = static_cast<unsigned long>(pthread_self());
  record.threadName = currentThreadName();
  record.process = static_cast<int>(getpid());
  record.excText = std::move(excText);
  // filters() and handlers() return copies, so the filters and handle() run without this logger's
  // mutex held. Only this logger's own filters apply, not its ancestors'.
  for (const auto& f : filters())
    if (!f->filter(record)) return;
  bool found = false;
  for (const Logger* l = this; l != nullptr; l = l->parent()) {
    for (const auto& h : l->handlers()) {
      found = true;
      h->handle(record);
    }
    if (!l->propagate()) break;
  }
  // exchange makes only one thread print the notice. The generation bump then makes every
  // handlerless logger's threshold kNever, so such records are no longer built.
  if (!found && !noHandlerWarned.exchange(true)) {
    std::string notice = "No handlers could be found for logger \"" + name_ + "\"\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, notice.data(), notice.size());
    detail::configChanged();
  }
}

}  // namespace quonserver::logging
