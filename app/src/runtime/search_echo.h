#pragma once
// A text search must not find what this program itself shows of what runs
// said: the Logs tab's rows (the macro's own log lines, the wait's
// "waiting for text 'Quokka' (up to 8 s)", an "Executing: osr textSearch
// {...}" line, a miss), the run line, whose status says "waiting 0/8 s for
// text 'Quokka'" while the search waits, and the editor's lines of the
// macro's source. The window tells where it draws them and what they say
// (SharedState::window_echoes); a match there is an echo when the text
// searched for stands in the rows drawn at that place, and the window itself
// shows there: no other window covers it, and it is not minimised.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/backend_interface.h"
#include "ocr/text_wait.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

// One look of a search: what it looks for, and when the look began (on the
// shared state's clock), since the window may have moved on since then.
struct SearchLook {
  std::string pattern;  // as the host matches it
  bool case_sensitive = false;
  MonotonicTime began{};
};

// How long a look waits for the X server to tell how the window stands
// among the others; without an answer the window counts as showing its
// echoes.
inline constexpr std::chrono::milliseconds kStackingLimit{500};

// Whether the searched pattern stands somewhere in one of the rows (white
// space runs count as one space, as recognition reads them).
bool rows_hold_pattern(const std::vector<std::string>& rows, std::string_view pattern, bool case_sensitive);

// Whether text shown there could be on a capture taken after `began`: the
// window draws it, or stopped only so shortly before that a capture may
// still have shown it.
bool shown_since(const ShownText& shown, MonotonicTime began);

// Whether the window's own pixels show at (x, y): it is viewable, and no
// window stacked above it covers that point.
bool window_shows_at(const WindowStacking& stacking, double x, double y);

// Records what one frame drew (`drawn`, in screen pixels) at `now`: an area
// drawn again as it was stays; one the frame did not draw is gone from now
// on, and forgotten once no look can have seen it any more.
void record_window_echoes(WindowEchoes& echoes, std::vector<ShownText> drawn, MonotonicTime now);

// Drops from a look's text matches those whose centre lies on the window's
// echoes of the searched text. True when matches were dropped.
bool drop_search_echoes(SharedState& state, std::vector<TextMatch>& matches, const SearchLook& look);

}  // namespace ostrel
