// The "overlay" thread: the only caller of the host's overlay methods.

#include <optional>
#include <string>
#include <variant>

#include "overlay/overlay_state.h"
#include "shared/log.h"

namespace ostrel {

void OverlayState::run_thread(OverlayReceiver receiver, const OverlayHost& host, std::stop_token stop) {
  std::optional<MonotonicTime> last_error_logged;
  uint64_t stale_dropped = 0;

  while (std::optional<OverlayRequest> request = receiver.receive(stop)) {
    // Every received request gives back the count that send added, stale ones included, so
    // backlog_has_room sees only what is still queued.
    pending_.fetch_sub(1);
    const bool hide = std::holds_alternative<OverlayHide>(request->call);
    // A hide-all since this draw request was queued makes it obsolete.
    if (!hide && request->generation < generation_.load()) {
      // Hides are never dropped here, so the count waits for the next hide to be reported below.
      ++stale_dropped;
      continue;
    }

    const Status done = host(request->call);
    if (!done) {
      const MonotonicTime now = clock_->now();
      // The first failure is always logged; later ones only when at least 5 s have passed since
      // the last logged one, so failures at 0, 3 and 6 s log at 0 and 6.
      const bool due = !last_error_logged || (now > *last_error_logged &&
                                              std::chrono::duration_cast<std::chrono::seconds>(
                                                  now - *last_error_logged) >= kHostErrorLogInterval);
      if (due) {
        last_error_logged = now;
        if (auto state = log()) {
          append_log(*state, "error",
                     "overlay: " + std::string(overlay_method_name(request->call)) + " failed: " + done.error().text(),
                     "red");
        }
      }
    }

    // The drop count is reported once, at the first hide after the drops, whether or not the host
    // accepted that hide.
    if (hide && stale_dropped != 0) {
      if (auto state = log()) {
        append_log(*state, "info",
                   "overlay: " + std::to_string(stale_dropped) + " queued draw request(s) dropped at hide");
      }
      stale_dropped = 0;
    }
  }
}

}  // namespace ostrel
