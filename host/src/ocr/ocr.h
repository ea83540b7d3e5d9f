#pragma once
// Text recognition as the rest of the host uses it: the typed reading of an
// image, and the language list method.

#include <vector>

#include "common/host_reply.h"
#include "image/rgb_image.h"
#include "ocr/ocr_image.h"

namespace ostrel {

// The lines of an image's text, in pixels of the image: read whole up to
// kOcrTileSize in both directions, else in overlapping tiles read together
// on the engine's threads and merged. Errors: the models-missing text,
// "ocr_failed: ..." and "bad_image: ..." texts.
Result<std::vector<OcrLine>> read_text(const RgbImage& image);

HostReply ocr_language_list_method(const Json& params);

}  // namespace ostrel
