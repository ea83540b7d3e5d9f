#include "links/extension_link.h"

#include <chrono>
#include <thread>

namespace ostrel {

void ext_server_loop(std::shared_ptr<SharedState>) {
  // Not built yet: the thread idles and no port is opened.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace ostrel
