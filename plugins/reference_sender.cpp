// SPDX-License-Identifier: Apache-2.0
// The reference sender plug-in: delivers each document into a spool folder, over TCP or to an
// IPP printer, depending on the configuration's "port" value.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "plugins/folder_spool.h"
#include "plugins/ipp_printer.h"
#include "plugins/port_target.h"
#include "plugins/tcp_delivery.h"
#include "plugins/test_hooks.h"
#include "quonserver/quonpush2.h"

struct quonpush2_instance {
  std::variant<quonserver::senders::FolderSpool, quonserver::senders::TcpTarget,
               quonserver::senders::IppPrinter>
      target;
  quonserver::senders::TestHooks hooks;
};

namespace {

using namespace quonserver::senders;

// Long enough for a slow device, short enough that a dead one is noticed.
constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(100);

char* copyMessage(const char* text) {
  char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  if (copy) std::strcpy(copy, text);
  return copy;
}

// Runs `body`, turning any exception into an error message for the relay.
template <class F>
int guarded(char** error, F&& body) {
  try {
    body();
    return QUONPUSH2_OK;
  } catch (const std::exception& e) {
    if (error) *error = copyMessage(e.what());
  } catch (...) {
    if (error) *error = copyMessage("unexpected failure in the reference sender");
  }
  return 1;
}

int create(const char* portJson, quonpush2_instance** instance, char** error) {
  return guarded(error, [&] {
    auto target = parsePortTarget(portJson);
    auto hooks = TestHooks::fromEnvironment();
    if (auto* folder = std::get_if<FolderTarget>(&target)) {
      *instance = new quonpush2_instance{FolderSpool(folder->folder), hooks};
    } else if (auto* ipp = std::get_if<IppTarget>(&target)) {
      *instance = new quonpush2_instance{IppPrinter(std::move(*ipp)), hooks};
    } else {
      *instance = new quonpush2_instance{std::get<TcpTarget>(target), hooks};
    }
  });
}

// With the crash-test delay set, a hand-over pauses twice: before the document is in place
// (a kill leaves a temporary file) and after it was delivered and entered in the ledger (a kill
// leaves a delivered document the relay did not see finish).
int process(quonpush2_instance* instance, const char* jobIdJson, const unsigned char* bytes,
            size_t len, char** error) {
  return guarded(error, [&] {
    if (!jobIdJson) throw std::invalid_argument("process was called without a job id");
    std::string_view document(reinterpret_cast<const char*>(bytes), len);
    const auto& hooks = instance->hooks;
    if (auto* spool = std::get_if<FolderSpool>(&instance->target)) {
      spool->deliver(document, jobIdJson, hooks.delay());
    } else if (auto* printer = std::get_if<IppPrinter>(&instance->target)) {
      // The printer's job history, not a pause here, is what crash tests look at.
      printer->print(document, jobIdJson);
    } else {
      hooks.pause();
      deliverTcp(std::get<TcpTarget>(instance->target), document, kIdleTimeout);
    }
    hooks.recordHandOver(jobIdJson);
    hooks.pause();
  });
}

// Nothing is held between documents, so there is nothing to release.
int deactivate(quonpush2_instance*, char**) {
  return QUONPUSH2_OK;
}

// Only a printer can say how it is; a folder or a TCP port has no state to report.
int deviceState(quonpush2_instance* instance, char** stateJson, char** error) {
  return guarded(error, [&] {
    auto* printer = std::get_if<IppPrinter>(&instance->target);
    if (!printer) return;  // *stateJson stays NULL: nothing to report
    const PrinterState state = printer->state();
    nlohmann::json out = {{"state", state.state}, {"reasons", state.reasons}};
    if (!state.message.empty()) out["message"] = state.message;
    char* text =
        copyMessage(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    if (!text) throw std::bad_alloc();
    *stateJson = text;
  });
}

void destroy(quonpush2_instance* instance) {
  delete instance;
}

void freeError(char* error) {
  std::free(error);
}

constexpr quonpush2_api kApi = {
    QUONPUSH2_ABI_VERSION, create, process, deactivate, destroy, freeError, deviceState,
};

}  // namespace

extern "C" QUONPUSH2_EXPORT const quonpush2_api* quonpush2_entry(void) {
  return &kApi;
}
