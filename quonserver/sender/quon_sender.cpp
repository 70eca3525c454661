// QUONSender: C++ ownership and exceptions over the plug-in's C calls.
#include "quonserver/sender/quon_sender.h"

namespace quonserver {

namespace {

// Copies the plug-in's message and hands the original back to the plug-in.
std::string takeMessage(const quonpush2_api& api, char* error) {
  if (!error) return "the sender module gave no reason";
  std::string message(error);
  api.free_error(error);
  return message;
}

[[noreturn]] void fail(const SenderModule& module, const std::string& call, char* error) {
  auto message = takeMessage(module.api(), error);
  throw SenderError(std::string(kSenderModuleName) + " " + call + " failed: " + message, message);
}

}  // namespace

QUONSender::QUONSender(std::shared_ptr<const SenderModule> module, const nlohmann::json& port)
    : module_(std::move(module)) {
  auto text = port.dump();
  char* error = nullptr;
  if (module_->api().create(text.c_str(), &instance_, &error) != QUONPUSH2_OK) {
    instance_ = nullptr;
    fail(*module_, "QUONSender(" + text + ")", error);
  }
  if (!instance_) {
    throw SenderError(module_->file() + ": create reported success without an instance", "");
  }
}

QUONSender::~QUONSender() {
  if (instance_) module_->api().destroy(instance_);
}

void QUONSender::processPdf(const std::string& document) {
  char* error = nullptr;
  auto bytes = reinterpret_cast<const unsigned char*>(document.data());
  if (module_->api().process(instance_, bytes, document.size(), &error) != QUONPUSH2_OK) {
    fail(*module_, "processPdf", error);
  }
}

void QUONSender::deactivate() {
  char* error = nullptr;
  if (module_->api().deactivate(instance_, &error) != QUONPUSH2_OK) {
    fail(*module_, "deactivate", error);
  }
}

}  // namespace quonserver
