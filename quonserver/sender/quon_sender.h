// SPDX-License-Identifier: Apache-2.0
// QUONSender: the worker's Sender backed by an instance of the loaded quonpush2 plug-in.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quonserver/sender/sender.h"
#include "quonserver/sender/sender_plugin.h"

namespace quonserver {

// A call into the plug-in failed; what() says which call and carries the plug-in's message.
class SenderError : public std::runtime_error {
 public:
  SenderError(const std::string& what, std::string pluginMessage)
      : std::runtime_error(what), pluginMessage_(std::move(pluginMessage)) {}
  const std::string& pluginMessage() const { return pluginMessage_; }

 private:
  std::string pluginMessage_;
};

class QUONSender : public Sender {
 public:
  // Creates a plug-in instance for the configuration's "port" value; throws SenderError.
  QUONSender(std::shared_ptr<const SenderModule> module, const nlohmann::json& port);
  ~QUONSender() override;
  QUONSender(const QUONSender&) = delete;
  QUONSender& operator=(const QUONSender&) = delete;

  void processPdf(std::string_view document, std::string_view jobId) override;
  void deactivate() override;
  std::optional<DeviceState> deviceState() override;

 private:
  std::shared_ptr<const SenderModule> module_;
  quonpush2_instance* instance_ = nullptr;
};

}  // namespace quonserver
