// SPDX-License-Identifier: Apache-2.0
// Finding and loading the sender plug-in.
#include "quonserver/sender/sender_plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quonserver {

namespace {

// Used for the not-found message: folders are joined with ", ", and an empty list gives "(none)"
// so the message never ends on a bare "searched".
std::string joinFolders(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out.empty() ? "(none)" : out;
}

// dlerror returns null when no error is pending; the fallback keeps the message from holding a
// null pointer.
std::string lastDlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// The functions a table of either version must have; null pointers are named.
template <class Table>
void requireFunctions(const Table& api, const std::string& file) {
  // Only presence is checked, in this order, so the first missing function is the one named.
  const std::pair<const char*, bool> functions[] = {
      {"create", api.create != nullptr},         {"process", api.process != nullptr},
      {"deactivate", api.deactivate != nullptr}, {"destroy", api.destroy != nullptr},
      {"free_error", api.free_error != nullptr},
  };
  for (const auto& [name, present] : functions) {
    if (!present) throw SenderModuleError(file + ": the sender interface lacks " + name);
  }
}

}  // namespace

// Only reached from load, after the version has been checked. Version 1 goes to v1_; versions 2
// and 3 are both read through the version-2 layout, which the version-3 table begins with.
SenderModule::SenderModule(void* handle, const void* table, std::uint32_t version, std::string file)
    : handle_(handle), version_(version), file_(std::move(file)) {
  if (version == QUONPUSH2_ABI_VERSION_V1) {
    v1_ = static_cast<const quonpush2_api_v1*>(table);
  } else {
    v2_ = static_cast<const quonpush2_api_v2*>(table);
  }
  // Only the current version's table has device_state; for versions 1 and 2 deviceState_ stays
  // null and hasDeviceState reports false.
  if (version == QUONPUSH2_ABI_VERSION) {
    deviceState_ = static_cast<const quonpush2_api*>(table)->device_state;
  }
}

SenderModule::~SenderModule() {
  dlclose(handle_);
}

// Each wrapper picks the table the same way: v2_ set means version 2 or 3, otherwise v1_.
int SenderModule::create(const char* portJson, quonpush2_instance** instance, char** error) const {
  return v2_ ? v2_->create(portJson, instance, error) : v1_->create(portJson, instance, error);
}

int SenderModule::process(quonpush2_instance* instance, const char* jobIdJson,
                          const unsigned char* bytes, std::size_t len, char** error) const {
  // A version-1 plug-in never sees jobIdJson.
  return v2_ ? v2_->process(instance, jobIdJson, bytes, len, error)
             : v1_->process(instance, bytes, len, error);
}

int SenderModule::deactivate(quonpush2_instance* instance, char** error) const {
  return v2_ ? v2_->deactivate(instance, error) : v1_->deactivate(instance, error);
}

void SenderModule::destroy(quonpush2_instance* instance) const {
  v2_ ? v2_->destroy(instance) : v1_->destroy(instance);
}

void SenderModule::freeError(char* error) const {
  v2_ ? v2_->free_error(error) : v1_->free_error(error);
}

// deviceState_ is not checked here; callers are expected to ask hasDeviceState first.
int SenderModule::deviceState(quonpush2_instance* instance, char** stateJson, char** error) const {
  return deviceState_(instance, stateJson, error);
}

std::shared_ptr<const SenderModule> SenderModule::load(const std::string& file) {
  // A relative name without a slash would make dlopen search the system's library path.
  std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here instead of during a
  // job; RTLD_LOCAL keeps the plug-in's symbols out of later lookups.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    throw SenderModuleError("cannot load sender module " + std::string(kSenderModuleName) +
                            " from " + file + ": " + lastDlError());
  }
  // Closes the library on every error below.
  std::unique_ptr<void, int (*)(void*)> guard(handle, dlclose);
  // Clears any error left by an earlier dl call before dlsym.
  dlerror();
  void* symbol = dlsym(handle, QUONPUSH2_ENTRY_NAME);
  if (!symbol) {
    throw SenderModuleError(file + " is not a " + std::string(kSenderModuleName) +
                            " sender module: it does not export " QUONPUSH2_ENTRY_NAME);
  }
  auto entry = reinterpret_cast<quonpush2_entry_fn>(symbol);
  // The table belongs to the plug-in; SenderModule keeps the pointer only while it also keeps the
  // handle open.
  const void* table = entry();
  if (!table) throw SenderModuleError(file + ": " QUONPUSH2_ENTRY_NAME " returned no interface");
  // Both tables start with the version, so it can be read before the layout is known.
  const std::uint32_t version = *static_cast<const std::uint32_t*>(table);
  if (version == QUONPUSH2_ABI_VERSION) {
    requireFunctions(*static_cast<const quonpush2_api*>(table), file);
  } else if (version == QUONPUSH2_ABI_VERSION_V2) {
    requireFunctions(*static_cast<const quonpush2_api_v2*>(table), file);
  } else if (version == QUONPUSH2_ABI_VERSION_V1) {
    requireFunctions(*static_cast<const quonpush2_api_v1*>(table), file);
  } else {
    throw SenderModuleError(file + " implements sender interface version " +
                            std::to_string(version) + ", this relay supports versions " +
                            std::to_string(QUONPUSH2_ABI_VERSION_V1) + " to " +
                            std::to_string(QUONPUSH2_ABI_VERSION));
  }
  // Ownership of the handle passes to SenderModule only after every check passes. make_shared
  // cannot reach the private constructor.
  guard.release();
  return std::shared_ptr<const SenderModule>(new SenderModule(handle, table, version, file));
}

// Example: "a::b:" yields "a", then an empty entry that is skipped, then "b"; the trailing colon
// leaves an empty rest, which ends the loop. Empty plug-in folders are skipped too.
std::vector<std::string> senderSearchPath(std::string_view envPath,
                                          const std::vector<std::string>& pluginDirs,
                                          const std::string& cwd) {
  std::vector<std::string> path;
  while (!envPath.empty()) {
    auto colon = envPath.find(':');
    auto entry = envPath.substr(0, colon);
    if (!entry.empty()) path.emplace_back(entry);
    // With no colon left the rest is emptied explicitly; substr(npos + 1) would wrap to substr(0)
    // and loop forever.
    envPath = colon == std::string_view::npos ? std::string_view() : envPath.substr(colon + 1);
  }
  for (const auto& d : pluginDirs) {
    if (!d.empty()) path.push_back(d);
  }
  // Joined with a separator: "/opt/relay/bin" must give "/opt/relay/bin/../../src".
  path.push_back((std::filesystem::path(cwd) / "../../src").string());
  path.push_back((std::filesystem::path(cwd) / "../../standalone").string());
  return path;
}

std::vector<std::string> defaultSenderSearchPath() {
  const char* env = std::getenv(std::string(kSenderPathVariable).c_str());
  // A folder the operator named and mistyped must not leave the relay on another plug-in
  // without a word.
  for (std::string_view rest = env ? env : ""; !rest.empty();) {
    const auto colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (entry.empty()) continue;
    std::error_code ec;
    const auto status = std::filesystem::status(entry, ec);
    if (std::filesystem::is_directory(status)) continue;
    // not_found is tested first; otherwise a set error code means the entry could not be examined,
    // and an entry that exists without being a directory is "not a folder".
    const std::string problem = status.type() == std::filesystem::file_type::not_found
                                    ? "does not exist"
                                : ec ? "cannot be read: " + ec.message()
                                     : "is not a folder";
    // The loop only runs when env is non-null, so appending it here is defined.
    throw SenderModuleError(std::string(kSenderPathVariable) + " names the folder " + entry +
                            ", which " + problem + " (" + std::string(kSenderPathVariable) + "=" +
                            env + ")");
  }
  std::error_code ec;
  // The working directory anchors the two relative fallback folders.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    throw SenderModuleError("cannot read the working directory to search for " +
                            std::string(kSenderFileName) + ": " + ec.message());
  }
  return senderSearchPath(env ? env : "", {QUON_PLUGIN_DIR, QUON_INSTALL_PLUGIN_DIR}, cwd.string());
}

// The first folder holding the file wins; a load failure there is thrown, not skipped.
std::shared_ptr<const SenderModule> findSenderModule(const std::vector<std::string>& searchPath) {
  for (const auto& folder : searchPath) {
    auto file = (std::filesystem::path(folder) / kSenderFileName).string();
    std::error_code ec;
    // The error_code overload returns false when existence cannot be checked, so such a folder is
    // passed over.
    if (std::filesystem::exists(file, ec)) return SenderModule::load(file);
  }
  // Every searched folder is named, in search order.
  throw SenderModuleError("no sender module " + std::string(kSenderModuleName) + " (" +
                          std::string(kSenderFileName) + ") found; searched " +
                          joinFolders(searchPath));
}

}  // namespace quonserver
