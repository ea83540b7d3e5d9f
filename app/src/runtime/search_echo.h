#pragma once
// A text search must not find what this program printed about text searches:
// the wait's status line in the run line ("waiting 0/8 s for text 'Quokka'"),
// its log line ("waiting for text 'Quokka' (up to 8 s)"), the arguments of the
// "Executing: osr textSearch {...}" line and a miss's
// "osr.ocr.findText('Quokka') ...". All of them show in the app's own window,
// which a macro may search as well.

#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace ostrel {

struct SharedState;

// Whether a row of recognised text is such an echo of a search for
// `searched`: the text follows the word "text" and a few marks (quotes, a
// colon). White space and letter case are ignored: recognition may split or
// join the words.
bool is_search_echo_row(std::string_view row, std::string_view searched);

// One search: what it looks for, and the rectangles of the matches it found
// to be echoes, which stay echoes while it waits (their row is not read
// again).
struct SearchEchoMemo {
  std::string pattern;  // as the host matches it
  bool case_sensitive = false;
  std::vector<Json> echo_rects;
};

// Drops from a "wait_for_text" reply the matches that lie on an echo row
// inside the app's window ("!APP_WINDOW"; nothing is dropped while it is not
// published). The row of each match there is read again across the window;
// a match not seen again in its place (the window moved on since the host's
// capture) is dropped too and left to the next pass. A reply left without
// matches says "found": false. True when matches were dropped.
bool drop_search_echoes(SharedState& state, Json& reply, SearchEchoMemo& memo);

}  // namespace ostrel
