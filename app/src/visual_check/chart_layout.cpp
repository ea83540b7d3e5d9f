#include "visual_check/chart_layout.h"

#include <cmath>
#include <optional>
#include <string>

#include "common/json.h"

namespace ostrel {
namespace {

// The chart as the extension also knows it.
constexpr std::string_view kChartDefinitionJson = R"({
  "version": 1,
  "width": 480,
  "height": 320,
  "anchors": [[16, 16], [440, 16], [16, 280], [440, 280]],
  "colors": ["#000000", "#ffffff", "#404040", "#808080", "#c0c0c0", "#ff0000",
             "#00ff00", "#0000ff", "#00ffff", "#ff00ff", "#ffff00", "#804020",
             "#208040", "#402080", "#80c0e0", "#e080c0", "#c0e080", "#204060"]
})";

constexpr float kAnchorSide = 24.0f;
constexpr float kCellSide = 8.0f;
constexpr float kPatchSide = 48.0f;
constexpr int kNonceBits = 32;
constexpr size_t kMaxPatches = 18;

std::optional<uint32_t> parse_hex_colour(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  uint32_t rgb = 0;
  for (char c : std::string_view(text).substr(1)) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    rgb = rgb << 4 | static_cast<uint32_t>(digit);
  }
  return rgb;
}

ChartDefinition parse_definition(std::string_view text) {
  ChartDefinition definition;
  auto parsed = parse_json(text);
  if (!parsed) return definition;
  if (const Json* anchors = json_member(*parsed, "anchors"); anchors && anchors->is_array()) {
    for (const Json& a : *anchors) {
      if (a.is_array() && a.size() == 2 && a[0].is_number() && a[1].is_number()) {
        definition.anchors.push_back({a[0].get<float>(), a[1].get<float>()});
      }
    }
  }
  if (const Json* colors = json_member(*parsed, "colors"); colors && colors->is_array()) {
    for (const Json& c : *colors) {
      if (auto rgb = parse_hex_colour(c)) definition.colors.push_back(*rgb);
    }
  }
  return definition;
}

}  // namespace

const ChartDefinition& chart_definition() {
  static const ChartDefinition definition = parse_definition(kChartDefinitionJson);
  return definition;
}

float chart_scale(float width, float height) {
  const float by_width = (width - 24.0f) / kChartWidth;
  const float by_height = (height - 80.0f) / kChartHeight;
  float s = std::fmin(by_width, by_height);
  if (std::isnan(s)) s = by_width;
  return std::fmin(s, 1.0f);
}

ChartLayout chart_layout(const ChartRect& content, uint32_t nonce, const ChartDefinition& definition) {
  ChartLayout layout;
  const float s = chart_scale(content.width, content.height);
  layout.scale = s;
  layout.too_small = s < kMinChartScale;
  const float origin_x = content.x + content.width / 2.0f - kChartWidth / 2.0f * s;
  const float origin_y = content.y + content.height / 2.0f - kChartHeight / 2.0f * s;
  auto square = [&](float x, float y, float side, uint32_t rgb) {
    return ChartSquare{origin_x + x * s, origin_y + y * s, side * s, rgb};
  };

  for (const auto& [x, y] : definition.anchors) layout.anchors.push_back(square(x, y, kAnchorSide, kChartBlack));
  for (int i = 0; i < kNonceBits; ++i) {
    const bool set = (nonce >> i) & 1u;
    layout.cells.push_back(square(104.0f + 8.0f * i, 24.0f, kCellSide, set ? kChartBlack : kChartWhite));
  }
  for (size_t k = 0; k < definition.colors.size() && k < kMaxPatches; ++k) {
    const float column = static_cast<float>(k % 6);
    const float row = static_cast<float>(k / 6);
    layout.patches.push_back(square(48.0f + 64.0f * column, 72.0f + 64.0f * row, kPatchSide, definition.colors[k]));
  }
  return layout;
}

}  // namespace ostrel
