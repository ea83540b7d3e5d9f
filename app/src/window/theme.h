#pragma once
// The window's look: the palette, the light theme with the program's
// changes, the spacing and the text styles (DejaVu Sans and DejaVu Sans Mono).

#include <cstdint>
#include <memory>

#include <imgui.h>

namespace ostrel {

// An opaque colour from 0xRRGGBB, with an optional alpha (0-255).
constexpr ImU32 rgb(uint32_t hex, uint32_t alpha = 255) {
  return IM_COL32((hex >> 16) & 0xff, (hex >> 8) & 0xff, hex & 0xff, alpha);
}

namespace palette {
inline constexpr uint32_t kWhite = 0xFFFFFF;
inline constexpr uint32_t kDarkText = 0x1F2937;
inline constexpr uint32_t kGreyText = 0x6B7280;
inline constexpr uint32_t kGreen = 0x16A34A;
inline constexpr uint32_t kBlue = 0x1A6CE0;
inline constexpr uint32_t kRed = 0xCF1322;
inline constexpr uint32_t kOrange = 0xD97706;
inline constexpr uint32_t kPurple = 0x7C3AED;
inline constexpr uint32_t kLightOutline = 0xD9E5F2;
inline constexpr uint32_t kLightPanelFill = 0xF4F6F9;
inline constexpr uint32_t kSelectedRowFill = 0xE7F0FD;
inline constexpr uint32_t kHoverFill = 0xEEF2F7;
inline constexpr uint32_t kLink = 0x1A6CE0;
inline constexpr uint32_t kPanelBackground = 0xE3EEFC;
inline constexpr uint32_t kCardFill = 0xFFFFFF;
inline constexpr uint32_t kCardShadow = 0x1F2937;
inline constexpr uint32_t kLinkCardIdle = 0x7A6FD0;
inline constexpr uint32_t kLinkCardBusy = 0x5B4BC4;
inline constexpr uint32_t kTabBarFill = 0xD6E2F1;
inline constexpr uint32_t kSelectedTabFill = 0xFFFFFF;
inline constexpr uint32_t kSelectedTabText = 0x111827;
inline constexpr uint32_t kTestStripFill = 0xFFF7ED;
inline constexpr uint32_t kTargetGreen = 0x27AE60;
inline constexpr uint32_t kTargetRed = 0xE11D48;
inline constexpr uint32_t kTargetBlue = 0x2F80ED;
}  // namespace palette

// The size of a tab's title, in points.
inline constexpr float kTabTitlePoints = 15.0f;

enum class TextStyle { Small, Body, Button, Heading, Monospace };

// Text style sizes in points.
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kBodySize = 14.0f;
inline constexpr float kButtonSize = 14.0f;
inline constexpr float kHeadingSize = 17.0f;
inline constexpr float kMonospaceSize = 12.0f;
// The labels drawn on the test-target and beacon strips.
inline constexpr float kStripLabelSize = 11.0f;

// Interactive widgets are at least this tall (points).
inline constexpr float kInteractHeight = 28.0f;
// Hover texts wrap at this width (points).
inline constexpr float kTooltipWidth = 300.0f;

struct AppFonts {
  ImFont* small = nullptr;
  ImFont* body = nullptr;  // the default font
  ImFont* button = nullptr;
  ImFont* heading = nullptr;
  ImFont* monospace = nullptr;
  ImFont* strong = nullptr;  // bold, at the body size

  ImFont* get(TextStyle style) const;
};

// The light theme with the program's colours and corner radii.
void apply_theme(ImGuiStyle& style);

// The spacing between and inside widgets.
void apply_text_styles(ImGuiStyle& style);

// Loads the text styles into the font atlas at `pixels_per_point`; a style
// whose font file cannot be read falls back to the toolkit's built-in font.
AppFonts load_fonts(float pixels_per_point);

// The text styles at `pixels_per_point` in an atlas of their own, its glyphs
// rasterised and its RGBA pixels made: any thread may build it, so it can be
// made while the window is.
std::unique_ptr<ImFontAtlas> build_font_atlas(float pixels_per_point);

// Theme, spacing (scaled to the pixels per point) and fonts for the current
// ImGui context. `fonts_built`: the context's atlas is build_font_atlas's at
// this scale, and its fonts are taken as they are.
AppFonts apply_look(float pixels_per_point, bool fonts_built = false);

}  // namespace ostrel
