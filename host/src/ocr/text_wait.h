#pragma once
// The host method wait_for_text: capture a display again and again, read it,
// and answer the words or lines that match a pattern, in screen pixels.

#include <cstdint>

#include "common/host_reply.h"
#include "common/json.h"

namespace ostrel {

HostReply run_wait_for_text(const Json& params);

// Matches of one OCR answer ({"lines": ...}) for a pattern, each as
// {"text", "rect"} moved by the offset. One token: word by word; several:
// line by line, with "*" around the pattern.
Json match_ocr_answer(const Json& answer, std::string_view pattern, bool case_sensitive, int64_t offset_x,
                      int64_t offset_y);

// {"x", "y", "width", "height"} of a rect, rounded to whole numbers and moved
// by the offset; anything missing or not a number reads as 0.
Json shift_rect_json(int64_t offset_x, int64_t offset_y, const Json& rect);

// Stable sort by the rect's y, then x; missing values sort last.
void sort_matches_reading_order(Json& matches);

}  // namespace ostrel
