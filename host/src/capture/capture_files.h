#pragma once
// Capture pictures written as PNG files with a pixel density: to a path the
// caller names, or under a fixed name in this user's private folder inside
// the system's temporary folder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "common/result.h"
#include "png/png_codec.h"

namespace ostrel {

// The name of the capture file that capture_desktop and search_desktop share.
inline constexpr std::string_view kDefaultCaptureName = "ostrel_desktop_capture.png";

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path system_temp_folder();

// "ostrel-{uid}" in the temporary folder: the folder the fixed-name captures go
// to. Only this user can look into it, so another local account can neither
// read the pictures nor plant links there.
std::filesystem::path private_capture_folder();

// The default capture file: kDefaultCaptureName in the private folder.
std::filesystem::path default_capture_path();

// Writes the pixels (8 bits per sample, rows back to back) as a PNG whose pHYs
// chunk records `dpi`, at `path`: truncated when it exists, created 0666
// (before the umask) when not. Errors: "save_failed: {path} ({system text})"
// when the file cannot be created, "save_failed: {text}" when encoding or
// writing fails; a file that was created then stays behind.
Status write_png_with_dpi(const std::filesystem::path& path, std::span<const uint8_t> pixels, uint32_t width,
                          uint32_t height, PixelLayout layout, double dpi);

// The same picture as `name` in the private folder, written to a private
// (0600) temporary file that is flushed to the disk and then renamed onto the
// name (replace_file_atomically). Answers the full
// path. Errors carry no prefix: "{path} ({system text})" when a file or the
// folder cannot be made or replaced, the encoder's or system's text otherwise.
Result<std::filesystem::path> write_private_png(std::string_view name, std::span<const uint8_t> pixels,
                                                uint32_t width, uint32_t height, PixelLayout layout, double dpi);

}  // namespace ostrel
