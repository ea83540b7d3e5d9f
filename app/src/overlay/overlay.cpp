/*
 * Connects the process-wide overlay queue to the host's overlay functions. The free functions here
 * forward to a single OverlayState, which is created on first use and never freed.
 * call_overlay_host picks the host function by the request's variant alternative and reduces its
 * answer to success or an error. overlay_thread_loop passes call_overlay_host to the state's
 * run_thread, so queued calls reach the host on the thread that runs that loop.
 */
#include "overlay/overlay.h"

#include <utility>
#include <variant>

#include "common/overloaded.h"

namespace ostrel {
namespace {

// Only the error of a show call matters; the OverlayShown value is dropped.
Status shown(const Result<OverlayShown>& answer) {
  if (!answer) return answer.error();
  return {};
}

}  // namespace

Status call_overlay_host(const OverlayCall& call) {
  // std::visit must find a handler for every alternative, so a new request type without a lambda
  // here does not compile. The hide function already returns Status and needs no shown().
  return std::visit(Overloaded{
                        [](const OverlaySearchArea& request) { return shown(show_search_area(request)); },
                        [](const OverlayMatchMarks& request) { return shown(show_match_marks(request)); },
                        [](const OverlayInputCue& request) { return shown(show_input_cue(request)); },
                        [](const OverlayDisplayBorder& request) { return shown(show_display_border(request)); },
                        [](const OverlayCornerMarker& request) { return shown(show_corner_marker(request)); },
                        [](const OverlayBanner& request) { return shown(show_banner(request)); },
                        [](const OverlayHide& request) { return hide_overlay(request); },
                    },
                    call);
}

// A function-local static is initialised once, even when first reached from several threads at the
// same time. The no-op deleter keeps the shared_ptr from deleting a clock it does not own.
OverlayState& process_overlay() {
  // Never destroyed: the detached overlay and banner threads use it until
  // the process ends.
  // The steady clock is a static of its own that is never freed either.
  static auto* const state = new std::shared_ptr<OverlayState>(
      OverlayState::create(std::shared_ptr<WaitClock>(&steady_wait_clock(), [](WaitClock*) {})));
  // Two dereferences: the heap pointer gives the shared_ptr, and that gives the state.
  return **state;
}

bool install_overlay_sender(OverlaySender sender) { return process_overlay().install_sender(std::move(sender)); }

std::optional<OverlaySender> installed_overlay_sender() { return process_overlay().sender(); }

void set_overlay_log(std::shared_ptr<SharedState> state) { process_overlay().set_log(std::move(state)); }

std::shared_ptr<SharedState> overlay_log() { return process_overlay().log(); }

void overlay_thread_loop(OverlayReceiver receiver, std::stop_token stop) {
  process_overlay().run_thread(std::move(receiver), call_overlay_host, std::move(stop));
}

void overlay_send(OverlayCall call) { process_overlay().send(std::move(call)); }

void overlay_show_search_area(Json area) { process_overlay().show_search_area(std::move(area)); }

void overlay_show_match_marks(std::vector<MarkRect> marks, std::string color, uint64_t duration_ms) {
  process_overlay().show_match_marks(std::move(marks), std::move(color), duration_ms);
}

void overlay_show_input_cue(std::string kind, std::string color, double x, double y) {
  process_overlay().show_input_cue(std::move(kind), std::move(color), x, y);
}

void overlay_show_display_border() { process_overlay().show_display_border(); }

void overlay_show_corner_marker(std::string corner) { process_overlay().show_corner_marker(std::move(corner)); }

void overlay_show_banner(std::string text, uint64_t hold_ms) {
  process_overlay().show_banner(std::move(text), hold_ms);
}

void overlay_hide_all() { process_overlay().hide_all(); }

}  // namespace ostrel
