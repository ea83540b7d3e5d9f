#pragma once
// Text on the screen for a desktop macro: waiting for a word or phrase, and
// reading the text of a stored image, an area or the first display.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "image/rgb_image.h"
#include "ocr/text_wait.h"
#include "runtime/run_thread_context.h"
#include "system/display_list.h"

namespace ostrel {

struct SharedState;

// "textSearch": where the text shows, as finder results with their "text".
Result<Json> op_text_search(BridgeContext& context, const Json& params);

// What a text search adds to the host's text wait: matches that are the
// window's own echoes of the searched text are dropped (a look left with none
// is a miss, so that a miss is told only once the whole time was looked), and
// while the OCR models of a fresh program still load, a look waits for them
// at most one interval, so that the search keeps its time limit and a stop
// its latency.
TextWaitHooks text_search_hooks(SharedState& state, const TextWait& wait);

// "ocrRead": the recognised text.
Result<Json> op_ocr_read(BridgeContext& context, const Json& params);

// The host's text matches as finder results with their text; rectangles
// mapped to screen points.
Json ocr_words_json(const std::vector<DisplayRect>& displays, const std::vector<TextMatch>& matches);

// Every pixel enlarged to the given size by nearest-neighbour sampling.
RgbImage resize_nearest(const RgbImage& image, uint32_t width, uint32_t height);

// The whole-number mean of (299 R + 587 G + 114 B) / 1000 over the pixels;
// none for an empty image.
std::optional<uint32_t> mean_luma(const RgbImage& image);

}  // namespace ostrel
