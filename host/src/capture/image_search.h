#pragma once
// The host's layer over the template matcher: the "options" of a request,
// the high-DPI scale and search-area crop, display captures as haystacks, and
// the "regions" of the replies.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/capture_cache.h"
#include "common/json.h"
#include "common/result.h"
#include "matching/template_match.h"

namespace ostrel {

// One member of "searchArea": the number as given, and rounded half away
// from zero (saturated; 0 when the member is missing or not a number).
struct AreaNumber {
  std::optional<double> value;
  int64_t rounded = 0;
};

// "searchArea" in the pixels of the image searched; the members of a value
// that is not an object all count as missing.
struct SearchArea {
  AreaNumber x;
  AreaNumber y;
  AreaNumber width;
  AreaNumber height;
};

// The request's "options", read once: the matcher's settings and the keys
// the search and the capture use. Anything but a JSON true counts as false.
struct HostSearchOptions {
  SearchOptions matcher;
  bool high_dpi = false;                    // "enableHighDpi"
  bool limit_search_area = false;           // "limitSearchArea"
  std::optional<SearchArea> search_area;    // "searchArea", when present
  bool save_capture = false;                // "saveCaptureOnDisk"
  std::optional<std::string> capture_path;  // "capturePath", when a string
};

// The options of a request without any: at most 16 matches, scale 1, a least
// score of 0.8.
HostSearchOptions default_search_options();

// Reads params "options"; refuses the green/pink anchor boxes.
Result<HostSearchOptions> parse_search_options(const Json& params);

// Matches best first in haystack pixels.
Result<std::vector<MatchRect>> search_in_image(const RgbImage& haystack, const RgbImage& pattern,
                                               const HostSearchOptions& options, double haystack_dpi,
                                               double pattern_dpi);

// {"errorCode": 0, "containsGreenPinkBoxes": false, "regions", "capturePath"?}.
Json image_search_reply(const std::vector<MatchRect>& matches, const std::optional<std::string>& capture_path);

// Moves a "searchArea" given in screen pixels into the pixels of a capture
// whose top-left corner is (dx, dy). A member whose difference is not finite
// counts as missing from then on.
void shift_search_area(HostSearchOptions& options, double dx, double dy);

// A display capture ready for searching.
struct CapturedHaystack {
  RgbImage image;
  double dpi = 96.0;      // 96 x the display's scale factor
  double origin_x = 0.0;  // the display's top-left corner in physical pixels
  double origin_y = 0.0;
};

Result<CapturedHaystack> capture_display_rgb(const std::optional<DisplayHint>& hint, std::stop_token stop = {});

// "#rrggbb" when every pixel of the image file (PNG) has that one colour. The
// matcher scores such a flat pattern 0 everywhere, so it is never found; its
// miss says so. Nothing for any other image, or bytes that are no image.
std::optional<std::string> single_colour_of_image_file(std::span<const uint8_t> file);

// What the miss of a single-colour pattern adds to its text: that the image is
// one colour, and the colour search that finds it.
std::string single_colour_miss_note(const std::string& colour);

// One region per anchor match, placed by the offset scaled with the anchor's scale.
Json relative_regions_json(const std::vector<MatchRect>& anchors, const RectF64& offset,
                           const std::vector<size_t>& reading_order);

std::vector<size_t> index_list(size_t n);

// Stable: by y, then x, both ascending.
void sort_anchors_reading_order(std::vector<size_t>& indices, const std::vector<MatchRect>& matches);

// Moves every match by the rounded offset (half away from zero, saturated to
// 32 bits, NaN as 0).
void move_matches(std::vector<MatchRect>& matches, double dx, double dy);

}  // namespace ostrel
