#pragma once
// Separable image resizing with the Triangle (bilinear) and Lanczos3 filters.
// When shrinking, the filter support widens by the shrink ratio so every
// source pixel contributes; weights are renormalised at the image edges.
// Each channel (alpha included) is filtered on its own.

#include <cstdint>
#include <span>
#include <vector>

#include "image/rgb_image.h"

namespace ostrel {

enum class ResizeFilter { Triangle, Lanczos3 };

// Resizes a tight buffer of sw x sh pixels with `channels` bytes each to
// dw x dh. The source length must be sw * sh * channels (else abort). A size
// that does not change is copied unchanged; an empty source gives zeros.
std::vector<uint8_t> resize_pixels(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t channels,
                                   uint32_t dw, uint32_t dh, ResizeFilter filter);

RgbImage resize_rgb(const RgbImage& src, uint32_t width, uint32_t height, ResizeFilter filter);

std::vector<uint8_t> resize_rgba(std::span<const uint8_t> rgba, uint32_t sw, uint32_t sh, uint32_t dw, uint32_t dh,
                                 ResizeFilter filter);

}  // namespace ostrel
