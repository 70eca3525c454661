// SPDX-License-Identifier: Apache-2.0
// The console streams come from spdlog's sinks, which share one lock per console.
#include "quonserver/logging/stream_handler.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "quonserver/logging/file_handler.h"

namespace quonserver::logging {

StreamHandler::StreamHandler(Stream stream) {
  if (stream == Stream::standardOutput) {
    sink_ = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    file_ = stdout;
  } else if (stream == Stream::standardError) {
    sink_ = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    file_ = stderr;
  }
  if (sink_)
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%v", spdlog::pattern_time_type::local, std::string("\n")));
}

StreamHandler::~StreamHandler() = default;

void StreamHandler::flush() {
  if (sink_) sink_->flush();
}

void StreamHandler::emit(const LogRecord& record) {
  if (!sink_) throw std::runtime_error("AttributeError: the configured stream has no write");
  std::string text = format(record);
  // The sink writes the payload and "\n" and flushes, as Python does after every record.
  errno = 0;
  sink_->log(spdlog::details::log_msg(spdlog::string_view_t(record.name), spdlog::level::info,
                                      spdlog::string_view_t(text)));
  // The sink does not look at what its write and flush returned; the stream's error flag does.
  if (std::ferror(file_) == 0) {
    failing_ = false;
    return;
  }
  const int error = errno;
  std::clearerr(file_);
  if (failing_) return;
  failing_ = true;
  throw std::runtime_error(osErrorText(error != 0 ? error : EIO) + " writing to " +
                           (file_ == stdout ? "standard output" : "standard error") +
                           "; records to it are dropped until a write succeeds again");
}

}  // namespace quonserver::logging
