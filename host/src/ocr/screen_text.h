#pragma once
// The forms of a screen image that the OCR engine reads. A screen mixes text
// of both kinds, dark on light and light on dark, on fills of every colour, so
// no single threshold or polarity serves it: each pixel is compared with the
// background it lies on instead. Backgrounds are the plain fills of some size
// (windows, panels, bars, buttons, badges, selected rows); each other pixel
// takes the grey of the backgrounds within two pixels (a pixel between them
// is the blended edge of a fill) or else of the nearest one. The ink image
// is white where a pixel matches its background and darkens with the
// difference, whichever way it goes, so all text comes out dark on white;
// frames round labels and long rules are erased from it.

#include <cstdint>
#include <vector>

#include "image/rgb_image.h"

namespace ostrel {

// The plain grey (luma) of one RGB pixel.
inline uint8_t screen_luma(const uint8_t* rgb) {
  return static_cast<uint8_t>((77u * rgb[0] + 150u * rgb[1] + 29u * rgb[2] + 128u) >> 8);
}

struct PreparedImage {
  GreyImage grey;  // the image's plain grey (luma)
  GreyImage ink;   // dark on white, whatever the text's colours were
};

PreparedImage prepare_screen_image(const RgbImage& image);

// The same for the piece (x, y, width, height) of a larger image, worked out
// with some of the surroundings: a fill that the piece's side cuts small is
// still seen as the background it is.
PreparedImage prepare_screen_image(const RgbImage& whole, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace ostrel
