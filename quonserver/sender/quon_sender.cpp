// SPDX-License-Identifier: Apache-2.0
// QUONSender: C++ ownership and exceptions over the plug-in's C calls.
#include "quonserver/sender/quon_sender.h"

#include "quonserver/text/outside_text.h"
#include "quonserver/text/secret_names.h"

namespace quonserver {

namespace {

// Copies the plug-in's message, as fit for a record (bounded, its control characters shown),
// and hands the original back to the plug-in.
std::string takeMessage(const SenderModule& module, char* error) {
  if (!error) return "the sender module gave no reason";
  std::string message = text::outsideText(error);
  module.freeError(error);
  return message;
}

[[noreturn]] void fail(const SenderModule& module, const std::string& call, char* error) {
  auto message = takeMessage(module, error);
  throw SenderError(std::string(kSenderModuleName) + " " + call + " failed: " + message, message);
}

// The "port" value as an error may show it: a password in it is masked.
std::string shownPort(nlohmann::json port) {
  if (port.is_object()) {
    for (auto& [name, value] : port.items()) {
      if (text::isSecretName(name)) value = "***";
    }
  }
  return port.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

QUONSender::QUONSender(std::shared_ptr<const SenderModule> module, const nlohmann::json& port)
    : module_(std::move(module)) {
  auto text = port.dump();
  char* error = nullptr;
  if (module_->create(text.c_str(), &instance_, &error) != QUONPUSH2_OK) {
    instance_ = nullptr;
    fail(*module_, "QUONSender(" + shownPort(port) + ")", error);
  }
  if (!instance_) {
    throw SenderError(module_->file() + ": create reported success without an instance", "");
  }
}

QUONSender::~QUONSender() {
  if (instance_) module_->destroy(instance_);
}

void QUONSender::processPdf(std::string_view document, std::string_view jobId) {
  char* error = nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>(document.data());
  const std::string id(jobId);  // the plug-in wants it NUL-terminated
  if (module_->process(instance_, id.c_str(), bytes, document.size(), &error) != QUONPUSH2_OK) {
    fail(*module_, "processPdf", error);
  }
}

std::optional<DeviceState> QUONSender::deviceState() {
  if (!module_->hasDeviceState()) return std::nullopt;
  char* text = nullptr;
  char* error = nullptr;
  if (module_->deviceState(instance_, &text, &error) != QUONPUSH2_OK) {
    fail(*module_, "deviceState", error);
  }
  if (!text) return std::nullopt;
  const std::string json(text);
  module_->freeError(text);
  try {
    return parseDeviceState(json);
  } catch (const std::invalid_argument& e) {
    throw SenderError(std::string(kSenderModuleName) + " deviceState: " + e.what(), e.what());
  }
}

void QUONSender::deactivate() {
  char* error = nullptr;
  if (module_->deactivate(instance_, &error) != QUONPUSH2_OK) {
    fail(*module_, "deactivate", error);
  }
}

}  // namespace quonserver
