#include "capture/image_search.h"

#include "common/numbers.h"
#include "common/rect_params.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "png/png_codec.h"

namespace ostrel {
namespace {

constexpr std::string_view kGreenPinkRefusal =
    "tarnlet2 dropped the green/pink anchor-box system; use the explicit anchor+offset "
    "relative search (or the legacy Tarnlet for old macros)";

bool is_true(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

AreaNumber area_number(const Json& area, std::string_view key) {
  const Json* v = json_member(area, key);
  if (v == nullptr || !v->is_number()) return {};
  return AreaNumber{v->get<double>(), json_to_i64_rounded(*v).value_or(0)};
}

Json score_json(float score) { return finite_or_null(static_cast<double>(score)); }

int32_t wrapping_add(int32_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(static_cast<uint64_t>(b)));
}

// Position of each match in reading order.
std::vector<size_t> order_positions(const std::vector<MatchRect>& matches) {
  std::vector<size_t> order = index_list(matches.size());
  sort_anchors_reading_order(order, matches);
  std::vector<size_t> position(matches.size());
  for (size_t rank = 0; rank < order.size(); ++rank) position[order[rank]] = rank;
  return position;
}

}  // namespace

HostSearchOptions default_search_options() {
  HostSearchOptions out;
  out.matcher.max_results = 16;
  out.matcher.scale = 1.0f;
  out.matcher.min_score = 0.8f;
  return out;
}

Result<HostSearchOptions> parse_search_options(const Json& params) {
  HostSearchOptions out = default_search_options();
  const Json* given = json_member(params, "options");
  const Json options = given != nullptr && given->is_object() ? *given : Json::object();
  if (is_true(options, "enableGreenPinkBoxes") || is_true(options, "requireGreenPinkBoxes")) {
    return Error{ErrorKind::green_pink_not_supported, std::string(kGreenPinkRefusal)};
  }
  if (const Json* min = json_member(options, "minSimilarity"); min != nullptr && min->is_number()) {
    out.matcher.min_score = static_cast<float>(min->get<double>());
  }
  out.matcher.allow_size_variation = is_true(options, "allowSizeVariation");
  out.high_dpi = is_true(options, "enableHighDpi");
  out.limit_search_area = is_true(options, "limitSearchArea");
  if (const Json* area = json_member(options, "searchArea")) {
    out.search_area = SearchArea{area_number(*area, "x"), area_number(*area, "y"), area_number(*area, "width"),
                                 area_number(*area, "height")};
  }
  out.save_capture = is_true(options, "saveCaptureOnDisk");
  if (const Json* path = json_member(options, "capturePath"); path != nullptr && path->is_string()) {
    out.capture_path = path->get<std::string>();
  }
  return out;
}

Result<std::vector<MatchRect>> search_in_image(const RgbImage& haystack, const RgbImage& pattern,
                                               const HostSearchOptions& options, double haystack_dpi,
                                               double pattern_dpi) {
  SearchOptions matcher = options.matcher;
  if (options.high_dpi) matcher.scale = static_cast<float>(haystack_dpi / pattern_dpi);

  int64_t x0 = 0;
  int64_t y0 = 0;
  std::optional<RgbImage> area;
  if (options.limit_search_area) {
    if (!options.search_area) return Error{ErrorKind::bad_params, "limitSearchArea set but no searchArea"};
    const int64_t x = options.search_area->x.rounded;
    const int64_t y = options.search_area->y.rounded;
    const int64_t w = options.search_area->width.rounded;
    const int64_t h = options.search_area->height.rounded;
    const int64_t W = haystack.width;
    const int64_t H = haystack.height;
    x0 = std::clamp<int64_t>(x, 0, W);
    y0 = std::clamp<int64_t>(y, 0, H);
    const int64_t x1 = std::clamp<int64_t>(saturating_add(x, w), 0, W);
    const int64_t y1 = std::clamp<int64_t>(saturating_add(y, h), 0, H);
    if (x1 <= x0 || y1 <= y0) {
      return Error{ErrorKind::bad_params, "searchArea " + std::to_string(w) + "x" + std::to_string(h) + " at (" +
                   std::to_string(x) + "," + std::to_string(y) + ") lies fully outside the " + std::to_string(W) +
                   "x" + std::to_string(H) + " image"};
    }
    area = crop_image(haystack, RectU32{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                                        static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)});
  }

  std::vector<MatchRect> matches = search_template(area ? *area : haystack, pattern, matcher);
  for (MatchRect& m : matches) {
    m.x = wrapping_add(m.x, x0);
    m.y = wrapping_add(m.y, y0);
  }
  return matches;
}

Json image_search_reply(const std::vector<MatchRect>& matches, const std::optional<std::string>& capture_path) {
  const std::vector<size_t> position = order_positions(matches);
  Json regions = Json::array();
  for (size_t i = 0; i < matches.size(); ++i) {
    regions.push_back(Json{{"matchedRect", rect_json(matches[i])},
                           {"order", position[i]},
                           {"score", score_json(matches[i].score)}});
  }
  Json reply{{"containsGreenPinkBoxes", false}, {"errorCode", 0}, {"regions", std::move(regions)}};
  if (capture_path) reply["capturePath"] = *capture_path;
  return reply;
}

void shift_search_area(HostSearchOptions& options, double dx, double dy) {
  if (!options.search_area) return;
  auto shift = [](AreaNumber& n, double d) {
    if (!n.value) return;
    const double moved = *n.value - d;
    n = std::isfinite(moved) ? AreaNumber{moved, round_to_i64(moved)} : AreaNumber{};
  };
  shift(options.search_area->x, dx);
  shift(options.search_area->y, dy);
}

Result<CapturedHaystack> capture_display_rgb(const std::optional<DisplayHint>& hint, std::stop_token stop) {
  auto frame = capture_display(hint, std::move(stop));
  if (!frame) return frame.error();
  CapturedHaystack out;
  out.image = rgb_from_rgba(frame->image.pixels, frame->image.width, frame->image.height);
  out.dpi = 96.0 * frame->scale;
  out.origin_x = frame->origin_x * frame->scale;
  out.origin_y = frame->origin_y * frame->scale;
  return out;
}

Json relative_regions_json(const std::vector<MatchRect>& anchors, const RectF64& offset,
                           const std::vector<size_t>& reading_order) {
  std::vector<size_t> position(anchors.size(), 0);
  for (size_t rank = 0; rank < reading_order.size(); ++rank) {
    if (reading_order[rank] < position.size()) position[reading_order[rank]] = rank;
  }
  Json out = Json::array();
  for (size_t i = 0; i < anchors.size(); ++i) {
    const MatchRect& a = anchors[i];
    const double s = static_cast<double>(a.scale);
    Json matched{{"height", finite_or_null(std::round(offset.height * s))},
                 {"width", finite_or_null(std::round(offset.width * s))},
                 {"x", finite_or_null(std::round(offset.x * s + a.x))},
                 {"y", finite_or_null(std::round(offset.y * s + a.y))}};
    out.push_back(Json{{"anchorRect", rect_json(a)},
                       {"matchedRect", std::move(matched)},
                       {"order", position[i]},
                       {"score", score_json(a.score)}});
  }
  return out;
}

std::vector<size_t> index_list(size_t n) {
  std::vector<size_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

void sort_anchors_reading_order(std::vector<size_t>& indices, const std::vector<MatchRect>& matches) {
  std::stable_sort(indices.begin(), indices.end(), [&](size_t a, size_t b) {
    const MatchRect& ma = matches[a];
    const MatchRect& mb = matches[b];
    if (ma.y != mb.y) return ma.y < mb.y;
    return ma.x < mb.x;
  });
}

void move_matches(std::vector<MatchRect>& matches, double dx, double dy) {
  const int32_t rx = round_to_i32(dx);
  const int32_t ry = round_to_i32(dy);
  for (MatchRect& m : matches) {
    m.x = wrapping_add(m.x, rx);
    m.y = wrapping_add(m.y, ry);
  }
}

std::optional<std::string> single_colour_of_image_file(std::span<const uint8_t> file) {
  auto image = decode_png_rgb(file);
  if (!image || image->empty()) return std::nullopt;
  const uint8_t* first = image->pixels.data();
  for (size_t i = 3; i < image->pixels.size(); i += 3) {
    if (std::memcmp(first, image->pixels.data() + i, 3) != 0) return std::nullopt;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", first[0], first[1], first[2]);
  return std::string(hex);
}

std::string single_colour_miss_note(const std::string& colour) {
  return " — the image is a single colour (" + colour +
         "), which image search never matches (a flat pattern has nothing to compare): osr.findColor('" + colour +
         "', {scope: 'desktop'}) finds it";
}

}  // namespace ostrel
