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

std::string joinFolders(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    if (!out.empty()) out += ", ";
    out += f;
  }
  return out.empty() ? "(none)" : out;
}

std::string lastDlError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

}  // namespace

SenderModule::SenderModule(void* handle, const quonpush2_api* api, std::string file)
    : handle_(handle), api_(api), file_(std::move(file)) {}

SenderModule::~SenderModule() {
  dlclose(handle_);
}

std::shared_ptr<const SenderModule> SenderModule::load(const std::string& file) {
  // A relative name without a slash would make dlopen search the system's library path.
  std::string path = file.find('/') == std::string::npos ? "./" + file : file;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    throw SenderModuleError("cannot load sender module " + std::string(kSenderModuleName) +
                            " from " + file + ": " + lastDlError());
  }
  // Closes the library on every error below.
  std::unique_ptr<void, int (*)(void*)> guard(handle, dlclose);
  dlerror();
  void* symbol = dlsym(handle, QUONPUSH2_ENTRY_NAME);
  if (!symbol) {
    throw SenderModuleError(file + " is not a " + std::string(kSenderModuleName) +
                            " sender module: it does not export " QUONPUSH2_ENTRY_NAME);
  }
  auto entry = reinterpret_cast<quonpush2_entry_fn>(symbol);
  const quonpush2_api* api = entry();
  if (!api) throw SenderModuleError(file + ": " QUONPUSH2_ENTRY_NAME " returned no interface");
  if (api->abi_version != QUONPUSH2_ABI_VERSION) {
    throw SenderModuleError(file + " implements sender interface version " +
                            std::to_string(api->abi_version) + ", this relay needs version " +
                            std::to_string(QUONPUSH2_ABI_VERSION));
  }
  const std::pair<const char*, bool> functions[] = {
      {"create", api->create != nullptr},         {"process", api->process != nullptr},
      {"deactivate", api->deactivate != nullptr}, {"destroy", api->destroy != nullptr},
      {"free_error", api->free_error != nullptr},
  };
  for (const auto& [name, present] : functions) {
    if (!present) throw SenderModuleError(file + ": the sender interface lacks " + name);
  }
  guard.release();
  return std::shared_ptr<const SenderModule>(new SenderModule(handle, api, file));
}

std::vector<std::string> senderSearchPath(std::string_view envPath,
                                          const std::vector<std::string>& pluginDirs,
                                          const std::string& cwd) {
  std::vector<std::string> path;
  while (!envPath.empty()) {
    auto colon = envPath.find(':');
    auto entry = envPath.substr(0, colon);
    if (!entry.empty()) path.emplace_back(entry);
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
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    throw SenderModuleError("cannot read the working directory to search for " +
                            std::string(kSenderFileName) + ": " + ec.message());
  }
  return senderSearchPath(env ? env : "", {QUON_PLUGIN_DIR, QUON_INSTALL_PLUGIN_DIR}, cwd.string());
}

std::shared_ptr<const SenderModule> findSenderModule(const std::vector<std::string>& searchPath) {
  for (const auto& folder : searchPath) {
    auto file = (std::filesystem::path(folder) / kSenderFileName).string();
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return SenderModule::load(file);
  }
  throw SenderModuleError("no sender module " + std::string(kSenderModuleName) + " (" +
                          std::string(kSenderFileName) + ") found; searched " +
                          joinFolders(searchPath));
}

}  // namespace quonserver
