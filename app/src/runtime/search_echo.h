#pragma once
// A text search must not find what this program printed about text searches:
// the wait's status line in the run line ("waiting 0/8 s for text 'Quokka'"),
// its log line ("waiting for text 'Quokka' (up to 8 s)"), the "Executing: osr
// textSearch {...}" line and a miss's "osr.ocr.findText('Quokka') ...". All of
// them show in the app's own window, which a macro may search as well.

#include <string_view>

#include "common/json.h"

namespace ostrel {

struct SharedState;

// Whether a line of recognised text is one of those echoes. White space and
// letter case are ignored: recognition may split or join the words.
bool is_search_echo_line(std::string_view text);

// Drops from a "wait_for_text" reply the matches that lie on an echo line
// inside the app's window ("!APP_WINDOW"; nothing is dropped while it is not
// published). A reply left without matches says "found": false. True when
// matches were dropped.
bool drop_search_echoes(SharedState& state, Json& reply);

}  // namespace ostrel
