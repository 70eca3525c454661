// The push channel's entry point.
#include "quonserver/push/websocket_thread.h"

#include "quonserver/push/pub_sub_client.h"
#include "quonserver/push/pub_sub_client_factory.h"
#include "quonserver/reactor.h"
#include "quonserver/shutdown.h"

namespace quonserver {

void WebsocketThread(const std::string& url) {
  try {
    installStopSignals();
  } catch (...) {
    // Without signals the relay still runs; stop() and requestStop() still end it.
  }
  auto factory = std::make_shared<PubSubClientFactory>(url);
  factory->protocol = push::protocolOf<PubSubClient>();
  auto connector = push::connectWS(factory);
  reactor.run();
}

}  // namespace quonserver
