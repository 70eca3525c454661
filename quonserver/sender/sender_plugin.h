// SPDX-License-Identifier: Apache-2.0
// Finding and loading the sender plug-in (quonpush2.so) and checking its C interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quonserver/quonpush2.h"

namespace quonserver {

inline constexpr std::string_view kSenderModuleName = "quonpush2";
inline constexpr std::string_view kSenderFileName = "quonpush2.so";
// Environment variable with extra ':'-separated folders searched first.
inline constexpr std::string_view kSenderPathVariable = "QUONSERVER_PATH";

// The plug-in cannot be found, loaded or used.
class SenderModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A loaded plug-in library: unloaded when the last owner lets go. Version-1, -2 and -3 tables
// are accepted; callers see one set of calls.
class SenderModule {
 public:
  // Loads the library and checks its interface version and functions.
  static std::shared_ptr<const SenderModule> load(const std::string& file);

  ~SenderModule();
  SenderModule(const SenderModule&) = delete;
  SenderModule& operator=(const SenderModule&) = delete;

  // 1, 2 or 3: the table the plug-in gave.
  std::uint32_t abiVersion() const { return version_; }
  const std::string& file() const { return file_; }

  int create(const char* portJson, quonpush2_instance** instance, char** error) const;
  // A version-1 plug-in gets the document without the job id.
  int process(quonpush2_instance* instance, const char* jobIdJson, const unsigned char* bytes,
              std::size_t len, char** error) const;
  int deactivate(quonpush2_instance* instance, char** error) const;
  void destroy(quonpush2_instance* instance) const;
  void freeError(char* error) const;
  // Whether the plug-in reports its device's state (a version-3 table with device_state).
  bool hasDeviceState() const { return deviceState_ != nullptr; }
  int deviceState(quonpush2_instance* instance, char** stateJson, char** error) const;

 private:
  SenderModule(void* handle, const void* table, std::uint32_t version, std::string file);

  void* handle_;
  std::uint32_t version_;
  // Exactly one is set. A version-3 table starts with the version-2 one.
  const quonpush2_api_v2* v2_ = nullptr;
  const quonpush2_api_v1* v1_ = nullptr;
  decltype(quonpush2_api::device_state) deviceState_ = nullptr;
  std::string file_;
};

// The folders searched for the plug-in, in order: the non-empty entries of `envPath`
// (':'-separated), `pluginDirs`, then `cwd`/../../src and `cwd`/../../standalone.
std::vector<std::string> senderSearchPath(std::string_view envPath,
                                          const std::vector<std::string>& pluginDirs,
                                          const std::string& cwd);

// The search path of this process: its QUONSERVER_PATH, the build's and the install's plug-in
// folders, and its working directory. Throws SenderModuleError naming the variable and the
// folder when an entry of QUONSERVER_PATH is not an existing folder.
std::vector<std::string> defaultSenderSearchPath();

// Loads quonpush2.so from the first folder that holds one. A file that is found but cannot be
// loaded is an error; the search does not go on past it.
std::shared_ptr<const SenderModule> findSenderModule(const std::vector<std::string>& searchPath);

}  // namespace quonserver
