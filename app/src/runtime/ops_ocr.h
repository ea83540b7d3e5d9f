#pragma once
// Text on the screen for a desktop macro: waiting for a word or phrase, and
// reading the text of a stored image, an area or the first display.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "image/rgb_image.h"
#include "runtime/run_thread_context.h"
#include "runtime/sliced_wait.h"
#include "system/display_list.h"

namespace ostrel {

struct SharedState;

// "textSearch": where the text shows, as finder results with their "text".
Result<Json> op_text_search(BridgeContext& context, const Json& params);

// The slices of a text search's wait, on `given`'s clock and host (the
// host's own text wait when it has none). Matches that are the window's own
// echoes of the searched text are dropped; a slice left with none looks
// again after the search's interval until its time is up, its last look at
// its end, so that a miss is told only once the whole time was looked.
SlicedWaitHooks text_search_wait(SharedState& state, const Json& host_params, SlicedWaitHooks given);

// "ocrRead": the recognised text.
Result<Json> op_ocr_read(BridgeContext& context, const Json& params);

// Copies the options' "engine" (when a string) and "language" (any value)
// into the host parameters.
void ocr_options_params(const Json& options, Json& params);

// Host matches ({text, rect {x, y, width, height}}) as finder results with
// their text; rectangles mapped to screen points.
Json ocr_words_json(const std::vector<DisplayRect>& displays, const Json& matches);

// Every pixel enlarged to the given size by nearest-neighbour sampling.
RgbImage resize_nearest(const RgbImage& image, uint32_t width, uint32_t height);

// The whole-number mean of (299 R + 587 G + 114 B) / 1000 over the pixels;
// none for an empty image.
std::optional<uint32_t> mean_luma(const RgbImage& image);

}  // namespace ostrel
