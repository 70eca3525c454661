// Module initialisation.
#include "quonserver/module_state.h"

namespace quonserver {

void initquonserver() {
  logger.rebind(logging::getLogger("quonserver"));
  retryDelay = 10;
  config = nullptr;
  topic.clear();
  cacertPath = "./conf/cacert.pem";
  quonEvent.clear();
}

}  // namespace quonserver
