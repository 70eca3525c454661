// SPDX-License-Identifier: Apache-2.0
// Reading the "logging" section: Python 2.7's DictConfigurator, step for step, with its
// error messages.
#include "quonserver/python27/logging/dict_config.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "quonserver/logging/file_handler.h"
#include "quonserver/logging/logger.h"
#include "quonserver/logging/null_handler.h"
#include "quonserver/logging/rotating_file_handler.h"
#include "quonserver/logging/stream_handler.h"
#include "quonserver/logging/syslog_handler.h"
#include "quonserver/logging/timed_rotating_file_handler.h"
#include "quonserver/logging/watched_file_handler.h"
#include "quonserver/python27/formatter.h"
#include "quonserver/python27/python_values.h"

namespace quonserver::logging {

namespace {

using nlohmann::json;

// An error of one entry; the caller adds which entry.
struct EntryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Type names as dictConfig's messages give them: it wraps every dict and list it reads.
std::string configTypeName(const json& value) {
  // Objects and arrays are named with the wrapper types dictConfig uses, so messages match
  // Python's.
  if (value.is_object()) return "ConvertingDict";
  if (value.is_array()) return "ConvertingList";
  return std::string(text::typeName(value));
}

// Named handlers of the last non-incremental configuration, for incremental ones.
std::mutex registryMutex;
// weak_ptr keeps the registry from owning handlers: once nothing else holds a handler, lock()
// returns null and an incremental configuration reports it as not found.
std::map<std::string, std::weak_ptr<Handler>> namedHandlers;

// An absent key, an explicit null and a non-object parent all give nullptr, so a null value
// behaves as if it were omitted.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// The AttributeError text Python gives when an entry is not a dict; method names the dict method
// that call would have used ("pop" or "get").
void requireObject(const json& cfg, const char* method) {
  if (!cfg.is_object())
    throw EntryError("'" + configTypeName(cfg) + "' object has no attribute '" + method + "'");
}

// A list of ids; a string is iterated character by character, as Python iterates it.
std::vector<json> idList(const json& v) {
  // An object yields its keys and a string its characters, so "ab" names two ids, "a" and "b".
  std::vector<json> ids;
  if (v.is_array()) {
    for (const auto& e : v) ids.push_back(e);
  } else if (v.is_string()) {
    for (char c : v.get<std::string>()) ids.push_back(std::string(1, c));
  } else if (v.is_object()) {
    for (const auto& [k, unused] : v.items()) ids.push_back(k);
  } else {
    throw EntryError("'" + configTypeName(v) + "' object is not iterable");
  }
  return ids;
}

// Non-string ids are shown as JSON text, for example 5 as "5".
std::string idText(const json& id) {
  return id.is_string() ? id.get<std::string>() : id.dump();
}

// What an ext:// reference names, among the few the handlers accept.
json resolveExt(const std::string& target) {
  // Built once on first use: the two standard streams, the socket types, the SysLogHandler
  // facility constants and the logging level constants.
  static const std::map<std::string, json> known = [] {
    std::map<std::string, json> m = {{"sys.stdout", "<stdout>"},
                                     {"sys.stderr", "<stderr>"},
                                     {"socket.SOCK_STREAM", SOCK_STREAM},
                                     {"socket.SOCK_DGRAM", SOCK_DGRAM}};
    const std::pair<const char*, int> facilities[] = {
        {"KERN", 0},      {"USER", 1},    {"MAIL", 2},    {"DAEMON", 3},  {"AUTH", 4},
        {"SYSLOG", 5},    {"LPR", 6},     {"NEWS", 7},    {"UUCP", 8},    {"CRON", 9},
        {"AUTHPRIV", 10}, {"FTP", 11},    {"LOCAL0", 16}, {"LOCAL1", 17}, {"LOCAL2", 18},
        {"LOCAL3", 19},   {"LOCAL4", 20}, {"LOCAL5", 21}, {"LOCAL6", 22}, {"LOCAL7", 23}};
    for (const auto& [name, value] : facilities)
      m[std::string("logging.handlers.SysLogHandler.LOG_") + name] = value;
    const std::pair<const char*, int> levels[] = {
        {"DEBUG", DEBUG}, {"INFO", INFO},         {"WARNING", WARNING}, {"WARN", WARNING},
        {"ERROR", ERROR}, {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL},  {"NOTSET", NOTSET}};
    for (const auto& [name, value] : levels) m[std::string("logging.") + name] = value;
    return m;
  }();
  auto it = known.find(target);
  if (it != known.end()) return it->second;
  // For an unknown target, the message names the missing piece: under sys, socket or logging the
  // last component ("sys.foo" gives "foo"), otherwise the first ("os.path" gives "os"). Without a
  // '.', both parts are the whole target.
  auto first = target.substr(0, target.find('.'));
  auto last = target.substr(target.rfind('.') + 1);
  bool knownModule = first == "sys" || first == "socket" || first == "logging";
  throw EntryError("Cannot resolve " + text::reprUnicode(target) + ": No module named " +
                   (knownModule ? last : first));
}

// A configuration value with ext:// references resolved; cfg:// ones are not supported.
json converted(const json& v) {
  // Only top-level strings are examined; the elements of an array or object pass through
  // unconverted.
  if (!v.is_string()) return v;
  const auto& s = v.get_ref<const std::string&>();
  if (s.starts_with("ext://")) return resolveExt(s.substr(6));
  if (s.starts_with("cfg://"))
    throw EntryError("cfg:// references are not supported: " + text::reprUnicode(s));
  return v;
}

// A bool counts as 0 or 1 and a float is truncated toward zero, so 2.9 becomes 2.
long long integerArg(const json& v, const char* name) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  throw EntryError(std::string(name) + " must be a number, not " + text::repr(v));
}

std::string stringArg(const json& v, const char* name) {
  if (v.is_string()) return v.get<std::string>();
  throw EntryError(std::string(name) + " must be a string, not " + text::repr(v));
}

// A null means the argument was not given.
std::optional<std::string> optionalString(const json& v, const char* name) {
  if (v.is_null()) return std::nullopt;
  return stringArg(v, name);
}

enum class HandlerClass { stream, file, rotating, timed, watched, syslog, null };

// A class that is not a string, including an absent one read as null, gets the AttributeError text
// Python gives for it.
HandlerClass resolveHandlerClass(const json& cls) {
  if (!cls.is_string())
    throw EntryError("'" + configTypeName(cls) + "' object has no attribute 'split'");
  const std::string& name = cls.get_ref<const std::string&>();
  static const std::map<std::string, HandlerClass> supported = {
      {"logging.StreamHandler", HandlerClass::stream},
      {"logging.FileHandler", HandlerClass::file},
      {"logging.NullHandler", HandlerClass::null},
      {"logging.handlers.RotatingFileHandler", HandlerClass::rotating},
      {"logging.handlers.TimedRotatingFileHandler", HandlerClass::timed},
      {"logging.handlers.WatchedFileHandler", HandlerClass::watched},
      {"logging.handlers.SysLogHandler", HandlerClass::syslog}};
  if (auto it = supported.find(name); it != supported.end()) return it->second;
  static const std::set<std::string> existingElsewhere = {"logging.Handler",
                                                          "logging.Formatter",
                                                          "logging.Filter",
                                                          "logging.Logger",
                                                          "logging.handlers.BaseRotatingHandler",
                                                          "logging.handlers.SocketHandler",
                                                          "logging.handlers.DatagramHandler",
                                                          "logging.handlers.SMTPHandler",
                                                          "logging.handlers.NTEventLogHandler",
                                                          "logging.handlers.HTTPHandler",
                                                          "logging.handlers.BufferingHandler",
                                                          "logging.handlers.MemoryHandler"};
  // Classes Python has but this relay does not build get a plain not-supported message.
  if (existingElsewhere.count(name))
    throw EntryError("handler class " + text::reprUnicode(name) + " is not supported");
  // Naming a module rather than a class gives the not-callable error.
  if (name == "logging" || name == "logging.handlers")
    throw EntryError("'module' object is not callable");
  // Only logging counts as a known module here, so "logging.Foo" reports "Foo" and "mylib.Foo"
  // reports "mylib".
  auto first = name.substr(0, name.find('.'));
  auto last = name.substr(name.rfind('.') + 1);
  throw EntryError("Cannot resolve " + text::reprUnicode(name) + ": No module named " +
                   (first == "logging" ? last : first));
}

// What this configuration has built so far, keyed by id. Handlers refer to formatters and filters,
// and loggers to handlers and filters, which is why dictConfig builds them in that order.
struct Built {
  std::map<std::string, std::shared_ptr<const Formatter>> formatters;
  std::map<std::string, std::shared_ptr<const Filter>> filters;
  std::map<std::string, std::shared_ptr<Handler>> handlers;
};

std::shared_ptr<Handler> constructHandler(HandlerClass cls, const std::map<std::string, json>& kw,
                                          LogFiles files) {
  static const std::map<HandlerClass, std::vector<std::string>> accepted = {
      {HandlerClass::stream, {"stream"}},
      {HandlerClass::file, {"filename", "mode", "encoding", "delay"}},
      {HandlerClass::watched, {"filename", "mode", "encoding", "delay"}},
      {HandlerClass::rotating,
       {"filename", "mode", "maxBytes", "backupCount", "encoding", "delay"}},
      {HandlerClass::timed,
       {"filename", "when", "interval", "backupCount", "encoding", "delay", "utc"}},
      {HandlerClass::syslog, {"address", "facility", "socktype"}},
      {HandlerClass::null, {}}};
  // Every key must be a constructor parameter of the chosen class, checked before any value is
  // read, so a misspelt key fails with Python's TypeError text.
  const auto& names = accepted.at(cls);
  for (const auto& [key, unused] : kw)
    if (std::find(names.begin(), names.end(), key) == names.end())
      throw EntryError("__init__() got an unexpected keyword argument '" + key + "'");
  // An absent key and a null value both give a null json, which each case below reads as its
  // default.
  auto arg = [&kw](const char* key) -> json {
    auto it = kw.find(key);
    return it == kw.end() ? json() : converted(it->second);
  };
  auto has = [&kw](const char* key) { return kw.count(key) > 0; };
  bool needsFile = cls == HandlerClass::file || cls == HandlerClass::watched ||
                   cls == HandlerClass::rotating || cls == HandlerClass::timed;
  // File classes need a filename; without one the message is the one for a missing positional
  // argument.
  if (needsFile && !has("filename"))
    throw EntryError("__init__() takes at least 2 arguments (1 given)");

  switch (cls) {
    case HandlerClass::stream: {
      json stream = arg("stream");
      auto which = StreamHandler::Stream::standardError;
      if (stream == "<stdout>")
        which = StreamHandler::Stream::standardOutput;
      else if (!stream.is_null() && stream != "<stderr>")
        which = StreamHandler::Stream::unusable;  // not a stream: each record fails, as in Python
      return std::make_shared<StreamHandler>(which);
    }
    case HandlerClass::null:
      return std::make_shared<NullHandler>();
    case HandlerClass::syslog: {
      // The default address is localhost port 514. A string is a socket path, and in [host, port]
      // a port that is not an integer only clears portIsNumber.
      SysLogHandler::Address address = SysLogHandler::InetAddress{"localhost", 514, true};
      json a = arg("address");
      if (a.is_string()) {
        address = a.get<std::string>();
      } else if (a.is_array() && a.size() == 2 && a[0].is_string()) {
        SysLogHandler::InetAddress inet{a[0].get<std::string>(), 514, true};
        if (a[1].is_number_integer())
          inet.port = a[1].get<int>();
        else
          inet.portIsNumber = false;
        address = inet;
      } else if (!a.is_null()) {
        throw EntryError("address must be [host, port] or a socket path, not " + text::repr(a));
      }
      SysLogHandler::Facility facility = 1;
      json f = arg("facility");
      if (f.is_number_integer() || f.is_boolean())
        facility = static_cast<int>(integerArg(f, "facility"));
      else if (f.is_string())
        facility = f.get<std::string>();
      else if (!f.is_null())
        throw EntryError("facility must be a number or a name, not " + text::repr(f));
      json t = arg("socktype");
      int socktype = SOCK_DGRAM;
      if (!t.is_null()) {
        socktype = static_cast<int>(integerArg(t, "socktype"));
        if (socktype != SOCK_DGRAM && socktype != SOCK_STREAM)
          throw EntryError("[Errno 94] Socket type not supported");
      }
      return std::make_shared<SysLogHandler>(address, facility, socktype);
    }
    default:
      break;
  }
  std::string filename = stringArg(arg("filename"), "filename");
  json mode = arg("mode");
  // The mode defaults to "a", and delay follows Python truthiness, so 0 and "" mean false.
  std::string modeText = mode.is_null() ? "a" : stringArg(mode, "mode");
  auto encoding = optionalString(arg("encoding"), "encoding");
  bool delay = text::truth(arg("delay"));
  // In tryOnly mode a non-delayed file is opened on trial now, so a failure is reported as this
  // handler's error, and delay is then forced so the handler itself opens nothing. The path is
  // resolved the way the handler resolves it: "logs/../relay.log" under /srv is checked as
  // "/srv/relay.log".
  if (files == LogFiles::tryOnly && !delay) {
    // The name the handler would open: made absolute now, as the handler makes it.
    const std::string absolute = std::filesystem::absolute(filename).lexically_normal().string();
    if (const int error = logFileOpenError(absolute, modeText))
      throw EntryError(osErrorText(error, absolute));
    delay = true;
  }
  switch (cls) {
    case HandlerClass::file:
      return std::make_shared<FileHandler>(filename, modeText, encoding, delay);
    case HandlerClass::watched:
      return std::make_shared<WatchedFileHandler>(filename, modeText, encoding, delay);
    case HandlerClass::rotating: {
      // maxBytes and backupCount default to 0.
      json maxBytes = arg("maxBytes"), backupCount = arg("backupCount");
      return std::make_shared<RotatingFileHandler>(
          filename, modeText, maxBytes.is_null() ? 0 : integerArg(maxBytes, "maxBytes"),
          backupCount.is_null() ? 0 : static_cast<int>(integerArg(backupCount, "backupCount")),
          encoding, delay);
    }
    case HandlerClass::timed: {
      // The defaults are when "h", interval 1, backupCount 0 and utc false.
      json when = arg("when"), interval = arg("interval"), backupCount = arg("backupCount");
      return std::make_shared<TimedRotatingFileHandler>(
          filename, when.is_null() ? "h" : stringArg(when, "when"),
          interval.is_null() ? 1 : integerArg(interval, "interval"),
          backupCount.is_null() ? 0 : static_cast<int>(integerArg(backupCount, "backupCount")),
          encoding, delay, text::truth(arg("utc")));
    }
    default:
      break;
  }
  throw EntryError("unsupported handler");
}

bool validIdentifier(const std::string& s) {
  // The first character must be a letter or underscore and the rest letters, digits or
  // underscores, so "max-bytes" and "2x" are rejected.
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

std::shared_ptr<Handler> configureHandler(const json& cfg, const json& section, const Built& built,
                                          LogFiles files) {
  // The formatter is looked up before the class is resolved, so a bad formatter is reported even
  // when the class is also bad. A falsy formatter value such as "" or 0 means none.
  requireObject(cfg, "pop");
  std::shared_ptr<const Formatter> formatter;
  if (const json* f = member(cfg, "formatter"); f && text::truth(*f)) {
    const json* formatters = member(section, "formatters");
    // Without a formatters section the message ends in 'formatters', the KeyError Python shows.
    if (!formatters)
      throw EntryError("Unable to set formatter " + text::repr(*f) + ": 'formatters'");
    auto it =
        f->is_string() ? built.formatters.find(f->get<std::string>()) : built.formatters.end();
    if (it == built.formatters.end())
      throw EntryError("Unable to set formatter " + text::repr(*f) + ": " + text::repr(*f));
    formatter = it->second;
  }
  if (cfg.contains("()")) throw EntryError("custom handler factories ('()') are not supported");
  const json* cls = member(cfg, "class");
  HandlerClass kind = resolveHandlerClass(cls ? *cls : json());
  std::map<std::string, json> kwargs;
  for (const auto& [key, value] : cfg.items()) {
    // These four keys are read by this function; every other key becomes a constructor keyword
    // argument.
    if (key == "class" || key == "formatter" || key == "level" || key == "filters") continue;
    if (!validIdentifier(key))
      throw EntryError("Not a valid Python identifier: " + text::reprUnicode(key));
    kwargs[key] = value;
  }
  auto handler = constructHandler(kind, kwargs, files);
  // A handler with no formatter named gets a null one.
  handler->setFormatter(formatter);
  if (const json* level = member(cfg, "level")) handler->setLevel(checkLevel(*level));
  if (const json* filters = member(cfg, "filters"); filters && text::truth(*filters)) {
    for (const json& id : idList(*filters)) {
      auto it = built.filters.find(idText(id));
      // Non-string ids are rejected even when their text matches a filter id.
      if (!id.is_string() || it == built.filters.end())
        throw EntryError("Unable to add filter " + text::repr(id) + ": " + text::repr(id));
      handler->addFilter(it->second);
    }
  }
  return handler;
}

// Level, handlers and filters of a logger or of root; propagate is the caller's.
void commonLoggerConfig(Logger& logger, const json& cfg, const Built& built, bool incremental) {
  // With incremental set, only the level is applied; handlers and filters are left as they are.
  requireObject(cfg, "get");
  if (const json* level = member(cfg, "level")) logger.setLevel(checkLevel(*level));
  if (incremental) return;
  // Current handlers are removed first, so configuring a logger again replaces its handlers rather
  // than adding to them.
  for (const auto& h : logger.handlers()) logger.removeHandler(h);
  if (const json* handlers = member(cfg, "handlers"); handlers && text::truth(*handlers)) {
    for (const json& id : idList(*handlers)) {
      // Handler ids must be strings that name a handler built by this same call.
      auto it = id.is_string() ? built.handlers.find(id.get<std::string>()) : built.handlers.end();
      if (it == built.handlers.end())
        throw EntryError("Unable to add handler " + text::repr(id) + ": " + text::repr(id));
      logger.addHandler(it->second);
    }
  }
  if (const json* filters = member(cfg, "filters"); filters && text::truth(*filters)) {
    for (const json& id : idList(*filters)) {
      auto it = id.is_string() ? built.filters.find(id.get<std::string>()) : built.filters.end();
      if (it == built.filters.end())
        throw EntryError("Unable to add filter " + text::repr(id) + ": " + text::repr(id));
      logger.addFilter(it->second);
    }
  }
}

// getLogger creates the logger when it does not exist yet. propagate is changed only when it is
// given and not null, and any failure is reported under the logger's name.
void configureLogger(const std::string& name, const json& cfg, const Built& built,
                     bool incremental) {
  try {
    Logger& logger = getLogger(name);
    commonLoggerConfig(logger, cfg, built, incremental);
    if (const json* propagate = member(cfg, "propagate"))
      logger.setPropagate(text::truth(*propagate));
  } catch (const std::runtime_error& e) {
    throw ConfigError("Unable to configure logger " + text::reprBytes(name) + ": " + e.what());
  }
}

void configureRoot(const json& section, const Built& built, bool incremental) {
  const json* root = member(section, "root");
  // A falsy root value, such as {}, false or 0, is skipped like an absent one.
  if (!root || !text::truth(*root)) return;  // absent or {}: the root logger stays as it is
  try {
    commonLoggerConfig(getLogger(), *root, built, incremental);
  } catch (const std::runtime_error& e) {
    throw ConfigError(std::string("Unable to configure root logger: ") + e.what());
  }
}

// An absent or null section reads as one shared empty object; any other non-object is a
// ConfigError.
const json& sectionObject(const json& section, const char* key) {
  static const json empty = json::object();
  const json* v = member(section, key);
  if (!v) return empty;
  if (!v->is_object())
    throw ConfigError(std::string("'") + key + "' must be an object, not " + text::repr(*v));
  return *v;
}

// An incremental configuration can only change levels. Handlers are found by name among those of
// the last full configuration, and loggers and root get just their level, so the empty Built is
// never consulted.
void applyIncremental(const json& section) {
  Built built;
  for (const auto& [name, cfg] : sectionObject(section, "handlers").items()) {
    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(registryMutex);
      auto it = namedHandlers.find(name);
      if (it != namedHandlers.end()) handler = it->second.lock();
    }
    // The name is unknown, or the handler is no longer held by anything.
    if (!handler) throw ConfigError("No handler found with name " + text::reprUnicode(name));
    try {
      requireObject(cfg, "get");
      // A falsy level such as 0 or "" leaves the handler's level unchanged.
      if (const json* level = member(cfg, "level"); level && text::truth(*level))
        handler->setLevel(checkLevel(*level));
    } catch (const std::runtime_error& e) {
      throw ConfigError("Unable to configure handler " + text::reprUnicode(name) + ": " + e.what());
    }
  }
  for (const auto& [name, cfg] : sectionObject(section, "loggers").items())
    configureLogger(name, cfg, built, true);
  configureRoot(section, built, true);
}

}  // namespace

// A bool gives 0 or 1, and integers are clamped to the int range, so 10000000000 becomes INT_MAX.
// Unsigned values above INT_MAX are handled first so that values beyond the int64 range also give
// INT_MAX. A float such as 20.0 is not an integer here and is rejected.
int checkLevel(const json& level) {
  if (level.is_boolean()) return level.get<bool>() ? 1 : 0;
  if (level.is_number_integer()) {
    auto v = level.is_number_unsigned() &&
                     level.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())
                 ? std::numeric_limits<int>::max()
                 : static_cast<int>(std::clamp<std::int64_t>(level.get<std::int64_t>(),
                                                             std::numeric_limits<int>::min(),
                                                             std::numeric_limits<int>::max()));
    return v;
  }
  if (level.is_string()) {
    // Python 2.7's registered names: FATAL is a constant there, not a name it accepts.
    static const std::map<std::string, int> names = {
        {"CRITICAL", CRITICAL}, {"ERROR", ERROR}, {"WARNING", WARNING}, {"WARN", WARNING},
        {"INFO", INFO},         {"DEBUG", DEBUG}, {"NOTSET", NOTSET}};
    auto it = names.find(level.get<std::string>());
    if (it == names.end()) throw EntryError("Unknown level: " + text::repr(level));
    return it->second;
  }
  throw EntryError("Level not an integer or a valid string: " + text::repr(level));
}

void dictConfig(const json& section, LogFiles files) {
  if (!section.is_object() || !section.contains("version"))
    throw ConfigError("dictionary doesn't specify a version");
  const json& version = section["version"];
  // Version 1, 1.0 and true are accepted; anything else, including the string "1", is unsupported.
  bool isOne = (version.is_number() && version.get<double>() == 1.0) ||
               (version.is_boolean() && version.get<bool>());
  if (!isOne) throw ConfigError("Unsupported version: " + text::str(version));

  bool incremental = section.contains("incremental") && text::truth(section["incremental"]);
  if (incremental) {
    // The incremental path leaves the handler registry as it is.
    applyIncremental(section);
    return;
  }
  // Existing loggers are disabled unless disable_existing_loggers is present and falsy.
  bool disableExisting = !section.contains("disable_existing_loggers") ||
                         text::truth(section["disable_existing_loggers"]);

  {
    std::lock_guard lock(registryMutex);
    // The registry is emptied before anything is built, so afterwards it holds only handlers
    // registered by this call.
    namedHandlers.clear();
  }
  Built built;
  for (const auto& [id, cfg] : sectionObject(section, "formatters").items()) {
    try {
      requireObject(cfg, "get");
      if (cfg.contains("()"))
        throw EntryError("custom formatter factories ('()') are not supported");
      const json* format = member(cfg, "format");
      const json* datefmt = member(cfg, "datefmt");
      // The format is parsed here, but a format error surfaces only when a record is formatted.
      built.formatters[id] = std::make_shared<Formatter>(
          format ? stringArg(*format, "format") : std::string(),
          datefmt ? std::optional<std::string>(stringArg(*datefmt, "datefmt")) : std::nullopt);
    } catch (const std::runtime_error& e) {
      throw ConfigError("Unable to configure formatter " + text::reprUnicode(id) + ": " + e.what());
    }
  }
  for (const auto& [id, cfg] : sectionObject(section, "filters").items()) {
    try {
      requireObject(cfg, "get");
      if (cfg.contains("()")) throw EntryError("custom filter factories ('()') are not supported");
      const json* name = member(cfg, "name");
      // The filter name defaults to "".
      built.filters[id] = std::make_shared<Filter>(name ? stringArg(*name, "name") : "");
    } catch (const std::runtime_error& e) {
      throw ConfigError("Unable to configure filter " + text::reprUnicode(id) + ": " + e.what());
    }
  }
  // Handlers in sorted id order, each opening its file or socket now.
  for (const auto& [id, cfg] : sectionObject(section, "handlers").items()) {
    try {
      auto handler = configureHandler(cfg, section, built, files);
      // Kept both for this call's loggers and in the registry for later incremental calls.
      built.handlers[id] = handler;
      std::lock_guard lock(registryMutex);
      namedHandlers[id] = handler;
    } catch (const std::runtime_error& e) {
      throw ConfigError("Unable to configure handler " + text::reprUnicode(id) + ": " + e.what());
    }
  }

  // Taken before the named loggers are configured, so loggers that configureLogger creates are not
  // treated as existing.
  std::vector<Logger*> existing = existingLoggers();
  const json& loggers = sectionObject(section, "loggers");
  for (const auto& [name, cfg] : loggers.items()) configureLogger(name, cfg, built, false);
  // Loggers made before this call and not named: descendants of a named one are reset,
  // the others muted (unless disable_existing_loggers is false).
  for (Logger* l : existing) {
    const std::string& name = l->name();
    if (loggers.contains(name)) continue;
    bool child = false;
    for (const auto& [named, unused] : loggers.items())
      child = child || (name.size() > named.size() && name.starts_with(named + "."));
    if (child) {
      // A child is reset to defer to its named ancestor: no level of its own, no handlers, and
      // propagation on.
      l->setLevel(NOTSET);
      for (const auto& h : l->handlers()) l->removeHandler(h);
      l->setPropagate(true);
    } else if (disableExisting) {
      l->setDisabled(true);
    }
  }
  // Root is configured last, after the other loggers.
  configureRoot(section, built, false);
  // Reached only when every step above has succeeded; any throw skips it.
  detail::configChanged();
}

}  // namespace quonserver::logging
