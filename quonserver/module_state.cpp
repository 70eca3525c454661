// Module initialisation: the initial state, then the sender plug-in.
#include "quonserver/module_state.h"

#include "quonserver/sender_plugin.h"

namespace quonserver {

void initquonserver() {
  logger.rebind(logging::getLogger("quonserver"));
  retryDelay = 10;
  config = nullptr;
  topic.clear();
  cacertPath = "./conf/cacert.pem";
  quonEvent.clear();

  // Loaded once per process, like an import: a second initialisation keeps the first plug-in.
  if (!senderModuleInstalled()) installSenderModule(findSenderModule(defaultSenderSearchPath()));
}

}  // namespace quonserver
