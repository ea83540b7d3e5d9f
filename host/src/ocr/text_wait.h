#pragma once
// The host method wait_for_text: capture a display again and again, read it,
// and answer the words or lines that match a pattern, in screen pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "image/rect.h"
#include "ocr/read_text.h"

namespace ostrel {

// What a text wait looks for, where, and for how long.
struct TextWait {
  std::string pattern;
  bool case_sensitive = false;
  int64_t timeout_ms = 10000;
  int64_t interval_ms = 300;  // at least 50
  std::optional<RectI32> display_hint;
  std::optional<RectF64> search_area;  // screen pixels; may reach past the display
};

// The wait's parameters: "text" (required, not blank), "caseSensitive",
// "timeoutMs", "intervalMs", "displayHint" and "searchArea".
Result<TextWait> read_text_wait(const Json& params);

// Reads the display until the pattern is found or the time-out has passed,
// pausing `interval_ms` on the clock between passes.
HostReply wait_for_text(const TextWait& wait, WaitClock& clock);

// read_text_wait, then wait_for_text on the steady clock.
HostReply run_wait_for_text(const Json& params);

// Matches of one reading's lines for a pattern, each as {"text", "rect"}
// moved by the offset. One token: word by word; several: line by line, with
// "*" around the pattern.
Json match_ocr_answer(const std::vector<OcrLine>& lines, std::string_view pattern, bool case_sensitive,
                      int64_t offset_x, int64_t offset_y);

// {"x", "y", "width", "height"} of a rect, rounded to whole numbers and moved
// by the offset; anything missing or not a number reads as 0.
Json shift_rect_json(int64_t offset_x, int64_t offset_y, const Json& rect);

// Stable sort by the rect's y, then x; missing values sort last.
void sort_matches_reading_order(Json& matches);

}  // namespace ostrel
