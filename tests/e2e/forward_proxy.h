// SPDX-License-Identifier: Apache-2.0
// A real HTTP forward proxy (Debian's tinyproxy) on a loopback port of its own, for tests of
// the relay behind a proxy: it logs every request it is asked for, and may require credentials.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace quonserver::testing {

class ForwardProxy {
 public:
  struct Credentials {
    std::string user, password;
  };

  // Starts tinyproxy with its configuration and log in `folder`; throws when it does not come up.
  explicit ForwardProxy(const std::filesystem::path& folder,
                        std::optional<Credentials> required = std::nullopt);

  // "http://127.0.0.1:PORT", with "user:password@" when given.
  std::string url(const std::optional<Credentials>& as = std::nullopt) const;
  // The "host:port" of every CONNECT request so far, accepted or not.
  std::vector<std::string> connects() const;
  // Every request line so far ("POST http://127.0.0.1:8080/auth HTTP/1.1", "CONNECT ..."),
  // forwarded or not.
  std::vector<std::string> requests() const;
  std::string log() const;

  // Whether tinyproxy is installed; tests that need it skip without it.
  static bool available();

 private:
  std::filesystem::path logFile_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace quonserver::testing
