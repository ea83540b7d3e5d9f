#pragma once
// The failsafe corner: pushing the pointer into the top-left corner of the
// screen stops the run; and the release of keys a macro may have left down.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "system/display_list.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// Starts the run's "failsafe" thread, which watches the pointer every 50 ms
// until `run_active` turns false. False when the thread cannot be created;
// the run then goes on without the watch.
bool start_failsafe_watch(std::shared_ptr<SharedState> state, std::shared_ptr<const std::atomic<bool>> run_active);

// Sends the key-up of the arrow keys, space and the four modifiers through
// the host, then lets go of what the macro left held (release_macro_input),
// ignoring every reply.
void release_held_keys();

// What a run's end lets go of: what the macro left held (release_macro_input),
// after a stop also the keys a macro most often holds (release_held_keys).
// Waits for that, unless the X server stopped answering: the run then ends
// without it, and the release, on a thread of its own, lets go once the
// server answers again.
void release_input_at_run_end(bool stopped);

// Lets go of every text noted as held and every mouse button noted as down,
// and forgets them: what a macro pressed and did not release. Every run end
// calls it, so a failed or finished macro never leaves a key or a button down.
void release_macro_input();

// The texts that keyDown pressed and left down, so that a run end lets go of
// any key, not only the fixed set. A keyUp of the same text forgets it.
void note_keys_held(const std::string& text);
void note_keys_released(const std::string& text);

// The same for mouse buttons (the host's numbers: 0 left, 1 right, 2 middle):
// a press notes the button, a release or a click of it forgets it.
void note_button_held(uint32_t button);
void note_button_released(uint32_t button);

// The top-left point of the display whose origin is exactly (0, 0), else of
// the first display; nothing for an empty list.
std::optional<ScreenPoint> failsafe_corner_point(const std::vector<DisplayRect>& displays);

// True when the pointer lies within 12 units of the corner point on both axes.
bool in_failsafe_box(ScreenPoint pointer, ScreenPoint corner);

// The pointer position from the host; nothing when the host fails or answers
// something without numeric "x" and "y".
std::optional<ScreenPoint> query_mouse_position();

}  // namespace ostrel
