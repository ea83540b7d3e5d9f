#include "links/mcp/mcp_link.h"

#include <chrono>
#include <thread>

namespace ostrel {

void mcp_thread_loop(std::shared_ptr<SharedState>) {
  // Not built yet: the thread idles and "mcp_status" stays "off".
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace ostrel
