// Loggers, the hierarchy registry and record creation.
#include "quonserver/logging/logger.h"

#include <unistd.h>

#include <map>
#include <thread>

namespace quonserver::logging {

std::string levelName(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return "Level " + std::to_string(level);
  }
}

void Handler::handle(const LogRecord& record) {
  if (record.levelno < level()) return;
  try {
    emit(record);
  } catch (...) {
    // A failing handler drops the record; the relay goes on.
  }
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::setLevel(int level) { level_.store(level, std::memory_order_relaxed); }

int Logger::getEffectiveLevel() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int lv = l->level();
    if (lv != NOTSET) return lv;
  }
  return NOTSET;
}

void Logger::addHandler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  for (const auto& h : handlers_)
    if (h == handler) return;
  handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  return handlers_;
}

std::string Logger::describe(std::exception_ptr e) {
  if (!e) return "None";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("Exception: ") + ex.what();
  } catch (...) {
    return "Exception: unknown";
  }
}

void Logger::emit(int level, const Template& t, std::string msg, std::string excText) {
  LogRecord record;
  record.name = name_;
  record.levelno = level;
  record.msg = std::move(msg);
  record.created = std::chrono::system_clock::now();
  record.pathname = t.where.file_name();
  record.lineno = static_cast<int>(t.where.line());
  record.funcName = t.where.function_name();
  record.thread = static_cast<unsigned long>(pthread_self());
  record.process = static_cast<int>(getpid());
  record.excText = std::move(excText);
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    for (const auto& h : l->handlers()) h->handle(record);
    if (!l->propagate()) break;
  }
}

namespace {
struct Registry {
  std::mutex mutex;
  Logger root{"root", nullptr};
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};
Registry& registry() {
  static auto* r = new Registry;  // never destroyed: loggers outlive every thread
  return *r;
}
}  // namespace

Logger& getLogger(std::string_view name) {
  Registry& r = registry();
  if (name.empty() || name == "root") return r.root;
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  // Parent: the nearest existing ancestor by dotted name (placeholders are not modelled here).
  Logger* parent = &r.root;
  for (auto pos = name.rfind('.'); pos != std::string_view::npos; pos = name.rfind('.', pos - 1)) {
    auto p = r.loggers.find(name.substr(0, pos));
    if (p != r.loggers.end()) {
      parent = p->second.get();
      break;
    }
    if (pos == 0) break;
  }
  auto logger = std::make_unique<Logger>(std::string(name), parent);
  Logger& ref = *logger;
  r.loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

void flushAll() {
  Registry& r = registry();
  for (const auto& h : r.root.handlers()) h->flush();
  std::lock_guard lock(r.mutex);
  for (const auto& [name, l] : r.loggers)
    for (const auto& h : l->handlers()) h->flush();
}

}  // namespace quonserver::logging
