#pragma once
// Images for an AI provider: each is kept at or below a pixel budget, and the
// caller learns the size it was sent at, so that coordinates in a reply can be
// mapped back to the image it gave.

#include <cstdint>
#include <span>
#include <string>

#include "common/result.h"

namespace ostrel {

// Pixels (width x height) above which an image is scaled down.
inline constexpr uint64_t kAiPixelBudget = 1'191'888;

struct ImageScale {
  double scale = 1.0;  // factor applied; 1.0 when sent unchanged
  uint32_t width = 0;  // as sent
  uint32_t height = 0;
  bool operator==(const ImageScale&) const = default;
};

// The size an image of width x height is sent at. Callers that build a prompt
// naming the size use this to predict it.
ImageScale ai_image_scale(uint32_t width, uint32_t height);

struct AiImage {
  std::string base64;  // PNG bytes, standard base64
  ImageScale scale;
};

// Decodes the PNG and, when it is over the budget, resizes it (Triangle
// filter) to ai_image_scale's size and encodes it again. Errors: "image
// decode: {decoder's message}", or the encoder's message.
Result<AiImage> prepare_ai_image(std::span<const uint8_t> png);

}  // namespace ostrel
