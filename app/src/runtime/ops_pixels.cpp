/*
 * Reads screen pixels for a desktop macro and saves screenshots into the files folder. op_pixels
 * turns a screen-point area into a capture rect and reads it under the run's stop token. It
 * records the capture facts in shared state, which op_last_capture later reads back, and answers
 * the colours with the area's corner mapped back to screen points. The two shot operations resolve
 * a ".png" name to a path in the files folder, write the image there, log its pixel size and
 * answer the name.
 */
#include "runtime/ops_pixels.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "capture/capture_cache.h"
#include "capture/capture_files.h"
#include "capture/color_methods.h"
#include "common/file_io.h"
#include "common/numbers.h"
#include "common/wall_clock.h"
#include "png/png_codec.h"
#include "runtime/bridge_params.h"
#include "runtime/capture_mapping.h"
#include "runtime/files_folder.h"
#include "runtime/finder_results.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Used when the macro gives no string "name"; it already ends in ".png", so shot_name leaves it
// unchanged.
constexpr std::string_view kDefaultShotName = "__osr_shot.png";

// Compares the last four characters case-insensitively: "Shot.PNG" passes, while "a.pn" or any
// name shorter than four characters fails.
bool ends_with_png(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".png";
}

// The macro's name, or the default one, ending in ".png".
std::string shot_name(const Json& params) {
  const Json* name = json_member(params, "name");
  std::string out = name != nullptr && name->is_string() ? name->get<std::string>() : std::string(kDefaultShotName);
  // For example "shot" becomes "shot.png" and "Shot.PNG" stays as it is; a missing or non-string
  // name falls back to the default.
  if (!ends_with_png(out)) out += ".png";
  return out;
}

void log_saved(SharedState& state, std::string_view what, uint32_t width, uint32_t height, const std::string& name,
               const std::filesystem::path& path) {
  // The line reads, for example, "shot.area: saved 200x100px as 'x.png' (<path>)".
  append_log(state, "echo",
             std::string(what) + ": saved " + std::to_string(width) + "x" + std::to_string(height) + "px as '" + name +
                 "' (" + path.string() + ")");
}

}  // namespace

Result<Json> op_pixels(BridgeContext& context, const Json& params) {
  const ScopedCaptureMode capture_mode(params);
  if (!desktop_scope(params)) {
    return Error::general("osr.pixels: the desktop app only reads the SCREEN — pass {scope: 'desktop'}");
  }
  // Parsing may succeed without any area, which is why the next check refuses an empty one
  // separately from a malformed one.
  auto area = parse_area_param(json_member(params, "area"), "osr.pixels");
  if (!area) return area.error();
  if (!*area) return Error::general("osr.pixels: pass an area {x, y, width, height} in screen points (at most 16384 captured pixels)");
  const ScreenArea& a = **area;
  // The scale is sampled at the area's centre: {x: 10, y: 20, width: 40, height: 10} samples the
  // point (30, 25).
  const double scale = area_display_scale(a.x + a.width / 2.0, a.y + a.height / 2.0).scale;
  const CaptureRect rect = area_to_capture_rect(a);
  maybe_show_display_border(context);

  auto read = pixel_read_of(rect);
  if (!read) return read.error();
  // Passing the run's stop token lets stopping the run end the read.
  auto patch = read_pixels(*read, run_stop_token(*context.state));
  if (!patch) return patch.error();
  const ReplyCaptureMeta meta = capture_meta_fields(patch->capture);
  // Recorded before the reply is built, so a later "lastCapture" call reports this read.
  remember_last_capture(*context.state, meta);

  const AreaCapture& pixels = patch->area;
  // The patch corner is in capture pixels; the display list maps it back to screen points, which
  // are rounded to whole points in the reply.
  const ScreenPoint corner = capture_point_to_screen(run_display_list(), pixels.x, pixels.y);
  return Json{{"x", std::round(corner.x)},
              {"y", std::round(corner.y)},
              {"width", pixels.image.width},
              {"height", pixels.image.height},
              {"scale", scale},
              {"colors", rgb_to_hex_strings(pixels.image)},
              {"captureId", meta.capture_id},
              {"captureTimeMs", meta.capture_time_ms},
              {"captureAgeMs", meta.capture_age_ms}};
}

Result<Json> op_last_capture(BridgeContext& context, const Json&) {
  const FindCapture last = context.state->last_find_capture.copy();
  // The age stays null when no numeric capture time has been recorded.
  Json age = nullptr;
  // The age is rounded to tenths of a millisecond: 1234.56 ms becomes 1234.6.
  if (last.capture_time_ms.is_number()) {
    // Unlike a finder's, this age may come out negative when the clock went back.
    age = std::round((wall_clock_ms_f64() - last.capture_time_ms.get<double>()) * 10.0) / 10.0;
  }
  return Json{{"captureId", last.capture_id}, {"captureTimeMs", last.capture_time_ms}, {"captureAgeMs", age}};
}

Result<Json> op_shot_area(BridgeContext& context, const Json& params) {
  // Read like a finder match, so that a missing rect fails as an incomplete area.
  Json wrapped = Json::object();
  // Only "rect" is carried over, so a missing rect leaves the wrapper empty.
  if (const Json* rect = json_member(params, "rect")) wrapped["rect"] = *rect;
  auto area = parse_area_param(&wrapped, "osr.shot.area");
  if (!area) return area.error();
  const std::string name = shot_name(params);
  // The path is resolved before capturing, so a refused name fails without taking a capture.
  const auto path = stored_file_path(name, "osr.shot.area");
  if (!path) return path.error();
  const CaptureRect rect = area_to_capture_rect(**area);

  // The capture rect is rounded to whole pixels: signed integers for the corner, unsigned for the
  // size.
  auto captured = capture_area_cached(round_to_i32(rect.x), round_to_i32(rect.y), round_to_u32(rect.width),
                                      round_to_u32(rect.height), steady_wait_clock(), run_stop_token(*context.state));
  if (!captured) return captured.error();
  const RgbImage& image = captured->image;
  if (auto written = write_png_with_dpi(*path, image.pixels, image.width, image.height, PixelLayout::Rgb, kScreenShotDpi);
      !written) {
    return written.error();
  }
  log_saved(*context.state, "shot.area", image.width, image.height, name, *path);
  return Json(name);
}

Result<Json> op_shot_desktop(BridgeContext& context, const Json& params) {
  const std::string name = shot_name(params);
  const auto path = stored_file_path(name, "osr.shot.desktop");
  if (!path) return path.error();
  DesktopCapture capture;
  capture.path = path->string();
  // capture_desktop writes the PNG itself to capture.path.
  if (auto written = capture_desktop(capture, run_stop_token(*context.state)); !written) return written.error();

  // The file is read back so that its PNG header supplies the width and height for the log line.
  auto bytes = read_regular_file_bytes(*path);
  if (!bytes) return bytes.error();
  auto header = read_png_header(*bytes);
  if (!header) return header.error();
  log_saved(*context.state, "shot.desktop", header->width, header->height, name, *path);
  return Json(name);
}

}  // namespace ostrel
