// SPDX-License-Identifier: Apache-2.0
// logging.StreamHandler: one line per record on stdout or stderr, flushed at once.
#pragma once

#include <cstdio>
#include <memory>

#include "quonserver/logging/logger.h"

namespace spdlog::sinks {
class sink;
}

namespace quonserver::logging {

class StreamHandler : public Handler {
 public:
  enum class Stream { standardOutput, standardError, unusable };
  // An unusable stream stands for a configured value that is no stream: every record fails.
  explicit StreamHandler(Stream stream = Stream::standardError);
  ~StreamHandler() override;
  void flush() override;

 protected:
  void emit(const LogRecord& record) override;

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
  std::FILE* file_ = nullptr;
  // The stream failed and that was reported; until a write succeeds, further failures are
  // dropped without a word (a reader that went away would otherwise double every record).
  bool failing_ = false;
};

}  // namespace quonserver::logging
