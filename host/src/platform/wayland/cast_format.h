#pragma once
// Turning one mapped screen-cast buffer into tight RGBA8, and the names of the
// raw-video formats for error texts. Kept apart from the stream so that it can
// be tried on synthetic buffers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel {

// The SPA raw-video formats the stream offers and converts.
inline constexpr uint32_t kVideoFormatRGBx = 7;
inline constexpr uint32_t kVideoFormatBGRx = 8;
inline constexpr uint32_t kVideoFormatRGBA = 11;
inline constexpr uint32_t kVideoFormatBGRA = 12;
inline constexpr uint32_t kVideoFormatRGB = 15;

bool is_convertible_format(uint32_t format);

// "VideoFormat::BGRx" for a format SPA names, "VideoFormat::Unknown" for 0
// (no format negotiated) and "Unsupported" for a number SPA does not know.
std::string video_format_name(uint32_t format);

// The first data block of a buffer as PipeWire maps it.
struct MappedBlock {
  const uint8_t* data = nullptr;
  uint32_t maxsize = 0;  // bytes mapped at data
  uint32_t offset = 0;   // where the first row begins
  int32_t stride = 0;    // bytes from one row to the next; negative walks upwards
};

// Converts a width x height picture of a convertible format into
// width x height x 4 bytes of RGBA, rows in the buffer's order. A stride below
// the row size (0 included) means rows back to back. None when any row lies
// outside the mapped bytes, or the pixels cannot be allocated.
std::optional<std::vector<uint8_t>> convert_to_rgba(uint32_t format, uint32_t width, uint32_t height,
                                                    const MappedBlock& block);

}  // namespace ostrel
