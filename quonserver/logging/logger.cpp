// Loggers, the hierarchy registry, handler dispatch and record creation.
#include "quonserver/logging/logger.h"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <typeinfo>

#include "quonserver/logging/formatter.h"
#include "quonserver/logging/handler_error.h"

namespace quonserver::logging {

namespace {

std::atomic<std::uint32_t> generation{1};
std::atomic<const RecordClock*> clockOverride{nullptr};
const auto processStart = std::chrono::system_clock::now();
// Python prints the "no handlers" notice once per process.
std::atomic<bool> noHandlerWarned{false};
constexpr int kNever = INT_MAX;

bool isMainThread() {
  return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}

std::string defaultThreadName() {
  if (isMainThread()) return "MainThread";
  // Threads nobody named, like Python's threads of foreign origin.
  static std::atomic<int> dummies{0};
  return "Dummy-" + std::to_string(++dummies);
}

std::string& threadNameSlot() {
  thread_local std::string name = defaultThreadName();
  return name;
}

// The bare function name of a compiler signature ("void a::B::get(int) const" gives "get").
std::string shortFunctionName(std::string_view s) {
  if (auto with = s.find(" [with "); with != std::string_view::npos) s = s.substr(0, with);
  if (auto lambda = s.rfind("::<lambda"); lambda != std::string_view::npos) return "<lambda>";
  if (s.starts_with("<lambda")) return "<lambda>";
  auto close = s.rfind(')');
  if (close != std::string_view::npos) {
    int depth = 0;
    for (std::size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  std::size_t end = s.size();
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
  std::size_t begin = end;
  while (begin > 0 && s[begin - 1] != ':' && s[begin - 1] != ' ') --begin;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

std::string levelName(int level) {
  switch (level) {
    case NOTSET:
      return "NOTSET";
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
    default:
      return "Level " + std::to_string(level);
  }
}

void setRecordClock(const RecordClock* clock) {
  clockOverride.store(clock);
}

std::chrono::system_clock::time_point recordTime() {
  const RecordClock* c = clockOverride.load();
  return c != nullptr ? c->now() : std::chrono::system_clock::now();
}

std::chrono::system_clock::time_point startTime() {
  return processStart;
}

void setThreadName(std::string name) {
  threadNameSlot() = std::move(name);
}
std::string currentThreadName() {
  return threadNameSlot();
}

void detail::configChanged() {
  generation.fetch_add(1, std::memory_order_acq_rel);
}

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

std::string Handler::format(const LogRecord& record) const {
  // Never destroyed: the worker may still log while the process exits.
  static const Formatter* defaultFormatter = new Formatter();
  // Called from emit, under lock_.
  return (formatter_ ? *formatter_ : *defaultFormatter).format(record);
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::setLevel(int level) {
  level_.store(level, std::memory_order_relaxed);
  detail::configChanged();
}

int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l != nullptr; l = l->parent()) {
    int lv = l->level();
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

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

int Logger::computeThreshold() const {
  if (disabled()) return kNever;
  int effective = getEffectiveLevel();
  bool anyHandler = false;
  int lowestHandler = kNever;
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
  std::uint32_t gen = generation.load(std::memory_order_acquire);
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

std::string Logger::describe(std::exception_ptr e) {
  if (!e) return "None";
  // Like the last line of a Python traceback: the bare class name, then the message.
  std::string type = "Exception";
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
  record.threadName = threadNameSlot();
  record.process = static_cast<int>(getpid());
  record.excText = std::move(excText);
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
  if (!found && !noHandlerWarned.exchange(true)) {
    std::string notice = "No handlers could be found for logger \"" + name_ + "\"\n";
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, notice.data(), notice.size());
    detail::configChanged();
  }
}

class Registry {
 public:
  Logger& get(std::string_view name);
  std::mutex mutex;
  Logger root{"root", nullptr};
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Logger& Registry::get(std::string_view name) {
  std::lock_guard lock(mutex);
  auto it = loggers.find(name);
  if (it != loggers.end()) return *it->second;
  // Parent: the nearest existing ancestor by dotted name.
  Logger* parent = &root;
  for (auto pos = name.rfind('.'); pos != std::string_view::npos && pos > 0;
       pos = name.rfind('.', pos - 1)) {
    auto p = loggers.find(name.substr(0, pos));
    if (p != loggers.end()) {
      parent = p->second.get();
      break;
    }
  }
  auto logger = std::make_unique<Logger>(std::string(name), parent);
  Logger& created = *logger;
  // Descendants made earlier hang from an ancestor above us: they now hang from us.
  std::string prefix = std::string(name) + ".";
  for (auto d = loggers.lower_bound(prefix); d != loggers.end() && d->first.starts_with(prefix);
       ++d) {
    Logger* p = d->second->parent();
    if (p == &root || p->name().size() < name.size()) d->second->parent_.store(&created);
  }
  loggers.emplace(std::string(name), std::move(logger));
  detail::configChanged();
  return created;
}

namespace {
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers outlive every thread
  return *r;
}
}  // namespace

Logger& getLogger(std::string_view name) {
  Registry& r = registry();
  if (name.empty() || name == "root") return r.root;
  return r.get(name);
}

std::vector<Logger*> existingLoggers() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<Logger*> out;
  for (const auto& [name, l] : r.loggers) out.push_back(l.get());
  return out;
}

void flushAll() {
  auto flushEach = [](const Logger& l) {
    for (const auto& h : l.handlers()) {
      try {
        h->flush();
      } catch (...) {
        // Nothing more can be done for that handler at exit.
      }
    }
  };
  flushEach(getLogger());
  for (Logger* l : existingLoggers()) flushEach(*l);
}

}  // namespace quonserver::logging
