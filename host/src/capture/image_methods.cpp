// The image commands: searches in given images and on displays, the image
// wait, PNG descriptions and the display list.
#include "capture/image_methods.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "capture/capture_cache.h"
#include "capture/capture_files.h"
#include "capture/image_param.h"
#include "capture/image_search.h"
#include "common/base64.h"
#include "common/number_params.h"
#include "common/rect_params.h"
#include "common/numbers.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

// Fallbacks for the image wait. kMinIntervalMs applies only to an intervalMs the caller supplies,
// while an absent one takes the 200 ms default.
constexpr uint64_t kDefaultTimeoutMs = 10000;
constexpr uint64_t kDefaultIntervalMs = 200;
constexpr uint64_t kMinIntervalMs = 20;

// A missing member is bad_params naming the key; a present one goes to decode_image_param together
// with its key.
Result<ImageParam> required_image(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  if (value == nullptr) return Error::bad_params("missing '" + std::string(key) + "'");
  return decode_image_param(*value, key);
}

// Colour code and samples per pixel of a PNG colour type.
std::pair<int, int> color_code(uint8_t color_type) {
  // The first value is reported as "color" and the second multiplies the bit depth; an unknown
  // colour type gives 0 and 0, so both come out 0.
  switch (color_type) {
    case 0: return {2, 1};  // grey
    case 2: return {4, 3};  // RGB
    case 3: return {1, 1};  // palette
    case 4: return {3, 2};  // grey with alpha
    case 6: return {5, 4};  // RGBA
    default: return {0, 0};
  }
}

}  // namespace

// Options are parsed before either image, so an options error is reported even when an image is
// also missing.
Result<ImageSearch> read_image_search(const Json& params) {
  auto options = parse_search_options(params);
  if (!options) return options.error();
  auto image = required_image(params, "image");
  if (!image) return image.error();
  auto pattern = required_image(params, "pattern");
  if (!pattern) return pattern.error();
  return ImageSearch{std::move(*options), std::move(*image), std::move(*pattern)};
}

Result<std::vector<MatchRect>> search_image(const ImageSearch& search) {
  // Both DPIs go to the search with the pixels; the results stay in the given image's pixels.
  return search_in_image(search.image.image, search.pattern.image, search.options, search.image.dpi,
                         search.pattern.dpi);
}

HostReply search_image_method(const Json& params) {
  auto search = read_image_search(params);
  if (!search) return search.error();
  auto matches = search_image(*search);
  if (!matches) return matches.error();
  // No capture is saved here, so the reply carries no saved path.
  return image_search_reply(*matches, std::nullopt);
}

Result<DesktopSearch> read_desktop_search(const Json& params) {
  auto options = parse_search_options(params);
  if (!options) return options.error();
  auto pattern = required_image(params, "pattern");
  if (!pattern) return pattern.error();
  return DesktopSearch{std::move(*options), std::move(*pattern), read_rect_param(params, "displayHint")};
}

HostReply search_desktop(const DesktopSearch& search, std::stop_token stop) {
  // Captures are RGB. The search area is moved by the display origin into capture pixels on a
  // copy, so the caller's options stay unchanged.
  auto haystack = capture_display_rgb(search.display_hint, std::move(stop));
  if (!haystack) return haystack.error();
  HostSearchOptions options = search.options;
  shift_search_area(options, haystack->origin_x, haystack->origin_y);

  std::optional<std::string> saved;
  // Saving happens before the search, so a failed write ends the call without searching. An error
  // from an explicit capture_path is returned as is, while a failed default private file is
  // wrapped as save_failed; on success the reply names the file written.
  if (options.save_capture) {
    const RgbImage& img = haystack->image;
    if (options.capture_path) {
      if (auto written = write_png_with_dpi(*options.capture_path, img.pixels, img.width, img.height,
                                            PixelLayout::Rgb, haystack->dpi);
          !written) {
        return written.error();
      }
      saved = *options.capture_path;
    } else {
      auto written = write_private_png(kDefaultCaptureName, img.pixels, img.width, img.height, PixelLayout::Rgb,
                                       haystack->dpi);
      if (!written) return Error::wrap(ErrorKind::save_failed, written.error());
      saved = written->string();
    }
  }

  // Matches come back in capture pixels and are moved by the display origin into screen pixels for
  // the reply.
  auto matches = search_in_image(haystack->image, search.pattern.image, options, haystack->dpi, search.pattern.dpi);
  if (!matches) return matches.error();
  move_matches(*matches, haystack->origin_x, haystack->origin_y);
  return image_search_reply(*matches, saved);
}

HostReply search_desktop_method(const Json& params, std::stop_token stop) {
  auto search = read_desktop_search(params);
  if (!search) return search.error();
  return search_desktop(*search, std::move(stop));
}

Result<ImageWait> read_image_wait(const Json& params) {
  auto options = parse_search_options(params);
  if (!options) return options.error();
  auto pattern = required_image(params, "pattern");
  if (!pattern) return pattern.error();
  ImageWait wait;
  wait.options = std::move(*options);
  wait.pattern = std::move(*pattern);
  // Example: intervalMs 5 becomes 20, 500 stays 500, and no intervalMs keeps 200; an absent
  // timeoutMs gives 10000.
  wait.timeout_ms = non_negative_integer(json_member(params, "timeoutMs")).value_or(kDefaultTimeoutMs);
  wait.interval_ms = kDefaultIntervalMs;
  if (auto v = non_negative_integer(json_member(params, "intervalMs"))) wait.interval_ms = std::max(*v, kMinIntervalMs);
  wait.display_hint = read_rect_param(params, "displayHint");
  return wait;
}

Result<ImageWaitResult> wait_for_image(const ImageWait& wait, WaitClock& clock, std::stop_token stop,
                                       const WaitProgress& progress) {
  std::vector<MatchRect> matches;
  const auto look = [&]() -> Result<PollStep> {
    // Each round captures anew and replaces matches, so after the loop they belong to the final
    // round's capture.
    OSTREL_TRY_ASSIGN(const CapturedHaystack haystack, capture_display_rgb(wait.display_hint, stop));
    // The options stay unshifted for the next look.
    HostSearchOptions round = wait.options;
    shift_search_area(round, haystack.origin_x, haystack.origin_y);
    OSTREL_TRY_ASSIGN(matches, search_in_image(haystack.image, wait.pattern.image, round, haystack.dpi,
                                               wait.pattern.dpi));
    move_matches(matches, haystack.origin_x, haystack.origin_y);
    return matches.empty() ? PollStep::again : PollStep::done;
  };
  // The probe captures with the same token: a stop also ends a consent dialog.
  OSTREL_TRY_ASSIGN(const PollEnd end, poll_until(clock, stop, saturated_ms(wait.timeout_ms),
                                                  saturated_ms(wait.interval_ms), look, progress));
  // Keeps found and matches consistent: a wait that timed out or was stopped reports no matches.
  if (!end.done) matches.clear();
  return ImageWaitResult{end.done, std::move(matches), end.elapsed_ms, last_capture_info()};
}

Json image_wait_reply(const ImageWaitResult& result) {
  // Built on the plain search reply with no saved path; elapsedMs and found are set after the
  // capture metadata is added.
  Json reply = image_search_reply(result.matches, std::nullopt);
  add_capture_metadata(reply, result.capture);
  reply["elapsedMs"] = result.elapsed_ms;
  reply["found"] = result.found;
  return reply;
}

HostReply wait_for_image_method(const Json& params, std::stop_token stop) {
  auto wait = read_image_wait(params);
  if (!wait) return wait.error();
  auto result = wait_for_image(*wait, steady_wait_clock(), std::move(stop));
  if (!result) return result.error();
  return image_wait_reply(*result);
}

Result<std::vector<uint8_t>> read_image_info_content(const Json& params) {
  const Json* content = json_member(params, "content");
  if (content == nullptr || !content->is_string()) return Error::bad_params("missing 'content'");
  // A decoding failure keeps the base64 error as its cause under bad_params.
  auto bytes = base64_decode(content->get_ref<const std::string&>());
  if (!bytes) return Error::wrap(ErrorKind::bad_params, "base64 decode failed", bytes.error());
  return std::move(*bytes);
}

HostReply image_info(std::span<const uint8_t> png) {
  // The reply is built from the header that read_png_header returns; an unreadable one becomes
  // bad_image, wrapping its cause.
  auto header = read_png_header(png);
  if (!header) return Error::wrap(ErrorKind::bad_image, "not a decodable PNG", header.error());
  const auto [color, samples] = color_code(header->color_type);
  double dpi_x = 0.0;
  double dpi_y = 0.0;
  // DPI comes from the physical density only when its unit is 1, which in PNG means per metre;
  // otherwise both stay 0.
  if (header->density && header->density->unit == 1) {
    dpi_x = dpi_from_pixels_per_metre(header->density->x);
    dpi_y = dpi_from_pixels_per_metre(header->density->y);
  }
  // Non-finite DPI values are sent as null instead of as numbers.
  auto finite = [](double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); };
  // bitDepth is bits per pixel: 8-bit RGBA gives 8 * 4 = 32, and 16-bit grey gives 16. "format" is
  // 1 in every reply.
  return Json{{"bitDepth", int{header->bit_depth} * samples},
              {"color", color},
              {"dpiX", finite(dpi_x)},
              {"dpiY", finite(dpi_y)},
              {"format", 1},
              {"height", header->height},
              {"width", header->width}};
}

HostReply get_image_info_method(const Json& params) {
  auto png = read_image_info_content(params);
  if (!png) return png.error();
  return image_info(*png);
}

Result<RelativeSearch> read_relative_search(const Json& params) {
  // offset is checked first, then the options and the pattern, so a missing offset is reported
  // before anything else.
  const Json* offset_value = json_member(params, "offset");
  if (offset_value == nullptr) return Error::bad_params("missing 'offset'");
  auto offset = parse_rect_f64_param(*offset_value, "offset");
  if (!offset) return offset.error();

  auto options = parse_search_options(params);
  if (!options) return options.error();
  auto pattern = required_image(params, "pattern");
  if (!pattern) return pattern.error();
  RelativeSearch out{*offset, std::move(*options), std::move(*pattern), std::nullopt, std::nullopt};
  // An image member makes the search run on that image, and displayHint is then not read; without
  // one, the display is captured when the search runs.
  if (json_member(params, "image") != nullptr) {
    auto image = required_image(params, "image");
    if (!image) return image.error();
    out.image = std::move(*image);
  } else {
    out.display_hint = read_rect_param(params, "displayHint");
  }
  return out;
}

HostReply search_relative(const RelativeSearch& search, std::stop_token stop) {
  std::vector<MatchRect> matches;
  if (search.image) {
    auto found =
        search_in_image(search.image->image, search.pattern.image, search.options, search.image->dpi, search.pattern.dpi);
    if (!found) return found.error();
    matches = std::move(*found);
  } else {
    // The search area stays in the captured display's own pixels here.
    auto haystack = capture_display_rgb(search.display_hint, std::move(stop));
    if (!haystack) return haystack.error();
    auto found = search_in_image(haystack->image, search.pattern.image, search.options, haystack->dpi,
                                 search.pattern.dpi);
    if (!found) return found.error();
    matches = std::move(*found);
    // Only the display path moves matches by the origin; matches in a given image stay in that
    // image's pixels.
    move_matches(matches, haystack->origin_x, haystack->origin_y);
  }
  // Regions follow the index order that sort_anchors_reading_order sets, and each one is placed at
  // the offset from its anchor match.
  std::vector<size_t> order = index_list(matches.size());
  sort_anchors_reading_order(order, matches);
  // containsGreenPinkBoxes and errorCode carry the same fixed values in every reply.
  return Json{{"containsGreenPinkBoxes", false},
              {"errorCode", 0},
              {"regions", relative_regions_json(matches, search.offset, order)}};
}

HostReply search_relative_method(const Json& params, std::stop_token stop) {
  auto search = read_relative_search(params);
  if (!search) return search.error();
  return search_relative(*search, std::move(stop));
}

HostReply get_last_capture_method(const Json&) {
  // Starts from an empty object, so the reply holds only the capture metadata.
  Json reply = Json::object();
  add_capture_metadata(reply);
  return reply;
}

// Fixed at 96 by 96 whatever the displays are, and no capture is made.
HostReply get_desktop_dpi_method(const Json&) { return Json{{"dpiX", 96.0}, {"dpiY", 96.0}}; }

}  // namespace ostrel
