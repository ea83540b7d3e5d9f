#pragma once
// A text search must not find what this program itself shows of what runs
// said: the Logs tab's rows (the macro's own log lines, the wait's
// "waiting for text 'Quokka' (up to 8 s)", an "Executing: osr textSearch
// {...}" line, a miss) and the run line, whose status says "waiting 0/8 s for
// text 'Quokka'" while the search waits. The window tells where it draws them
// and what they say (SharedState::window_echoes); a match there is an echo
// when the text searched for stands in those rows.

#include <string>
#include <string_view>
#include <vector>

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

// Whether the searched pattern stands somewhere in one of the rows (white
// space runs count as one space, as recognition reads them).
bool rows_hold_pattern(const std::vector<std::string>& rows, std::string_view pattern, bool case_sensitive);

// The same for the rows of the log in memory, as the Logs tab shows them.
bool log_holds_pattern(SharedState& state, std::string_view pattern, bool case_sensitive);

// Whether text shown there could be on a capture taken after `began`: the
// window draws it, or stopped only so shortly before that a capture may
// still have shown it.
bool shown_since(const ShownText& shown, MonotonicTime began);

// Drops from a look's text matches those whose centre lies on the window's
// echoes of the searched text. True when matches were dropped.
bool drop_search_echoes(SharedState& state, std::vector<TextMatch>& matches, const SearchLook& look);

}  // namespace ostrel
