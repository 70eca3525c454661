// SPDX-License-Identifier: Apache-2.0
// The hierarchy registry: loggers by name, descendants re-hung when an ancestor appears later.
#include "quonserver/logging/logger_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "quonserver/logging/logger.h"

namespace quonserver::logging {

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

namespace quonserver::logging {

ReopenOutcome reopenLogFiles() {
  ReopenOutcome outcome;
  std::vector<Logger*> loggers = existingLoggers();
  loggers.push_back(&getLogger());
  // A handler shared by several loggers is reopened once.
  std::set<const Handler*> seen;
  for (const Logger* l : loggers) {
    for (const auto& h : l->handlers()) {
      if (!seen.insert(h.get()).second) continue;
      try {
        if (h->reopen()) ++outcome.reopened;
      } catch (const std::exception& e) {
        outcome.failures.emplace_back(e.what());
      }
    }
  }
  return outcome;
}

}  // namespace quonserver::logging
