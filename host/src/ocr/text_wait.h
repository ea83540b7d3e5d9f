#pragma once
// The host method wait_for_text: capture a display again and again, read it,
// and answer the words or lines that match a pattern, in screen pixels.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/poll_until.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "backend/capture_backend.h"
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

// One place where the pattern shows, in screen pixels.
struct TextMatch {
  std::string text;  // as recognised: the word, or the whole line
  RectI64 rect;
  bool operator==(const TextMatch&) const = default;
};

struct TextWaitResult {
  bool found = false;
  std::vector<TextMatch> matches;  // in reading order; empty unless found
  uint64_t elapsed_ms = 0;
  LastCaptureInfo capture;  // the last capture's record as the wait ended
};

// What a caller adds to a text wait.
struct TextWaitHooks {
  // Drops from each pass's matches those that do not count (what the
  // program's own window shows of the search); `began` is when the pass
  // began. A pass left with none looks again, as a miss.
  std::function<void(std::vector<TextMatch>& matches, WaitClock::time_point began)> drop_matches;
  // While the OCR models are still loading, a pass waits for them at most one
  // interval and then counts as a miss, so that the wait keeps its limit and
  // a stop its latency; otherwise a pass waits for them as long as they take.
  bool miss_while_models_load = false;
  WaitProgress progress;
};

// Reads the display every interval (poll_until) until the pattern is found,
// the time-out has passed or `stop` is requested. Its times come from `clock`.
Result<TextWaitResult> wait_for_text(const TextWait& wait, WaitClock& clock, std::stop_token stop,
                                     const TextWaitHooks& hooks = {});

// {"found", "matches": [{"text", "rect"}], "elapsedMs"} and the capture metadata.
Json text_wait_reply(const TextWaitResult& result);

// The host method wait_for_text: read_text_wait, then wait_for_text on the
// steady clock.
HostReply run_wait_for_text(const Json& params, std::stop_token stop);

// Matches of one reading's lines for a pattern, moved by the offset. One
// token: word by word; several: line by line, with "*" around the pattern.
std::vector<TextMatch> text_matches(const std::vector<OcrLine>& lines, std::string_view pattern,
                                    bool case_sensitive, int64_t offset_x, int64_t offset_y);

// Stable sort by y, then x.
void sort_text_matches(std::vector<TextMatch>& matches);

// {"text", "rect"} per match.
Json text_matches_json(const std::vector<TextMatch>& matches);

// text_matches as JSON.
Json match_ocr_answer(const std::vector<OcrLine>& lines, std::string_view pattern, bool case_sensitive,
                      int64_t offset_x, int64_t offset_y);

// {"x", "y", "width", "height"} of a rect, rounded to whole numbers and moved
// by the offset; anything missing or not a number reads as 0.
Json shift_rect_json(int64_t offset_x, int64_t offset_y, const Json& rect);

// Stable sort by the rect's y, then x; missing values sort last.
void sort_matches_reading_order(Json& matches);

}  // namespace ostrel
