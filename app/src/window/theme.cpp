#include "window/theme.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace ostrel {
namespace {

constexpr const char* kProportionalFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kStrongFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kMonospaceFont = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// Latin, Greek, Cyrillic, punctuation, currency, arrows, mathematical
// operators, box drawing and geometric shapes, symbols and dingbats: the
// marks the window and typical log lines use.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2190, 0x21FF,
    0x2200, 0x22FF, 0x2500, 0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0,
};

ImVec4 colour(uint32_t hex, float alpha = 1.0f) {
  return ImVec4(((hex >> 16) & 0xff) / 255.0f, ((hex >> 8) & 0xff) / 255.0f, (hex & 0xff) / 255.0f, alpha);
}

ImFont* add_font(ImFontAtlas& atlas, const char* path, float size_px) {
  const auto bytes = read_file_bytes(path);
  ImFontConfig config;
  config.SizePixels = size_px;
  if (bytes && !bytes->empty()) {
    // The atlas owns and frees the copy.
    void* data = IM_ALLOC(bytes->size());
    std::copy(bytes->begin(), bytes->end(), static_cast<char*>(data));
    config.FontDataOwnedByAtlas = true;
    if (ImFont* font = atlas.AddFontFromMemoryTTF(data, static_cast<int>(bytes->size()), size_px, &config,
                                                      kGlyphRanges)) {
      return font;
    }
  }
  return atlas.AddFontDefault(&config);
}

// The text styles in the order add_fonts adds them to an atlas.
enum FontSlot : int { kBodySlot, kSmallSlot, kHeadingSlot, kMonospaceSlot, kStrongSlot, kSlotCount };

void add_fonts(ImFontAtlas& atlas, float pixels_per_point) {
  add_font(atlas, kProportionalFont, kBodySize * pixels_per_point);  // first: the default
  add_font(atlas, kProportionalFont, kSmallSize * pixels_per_point);
  add_font(atlas, kProportionalFont, kHeadingSize * pixels_per_point);
  add_font(atlas, kMonospaceFont, kMonospaceSize * pixels_per_point);
  add_font(atlas, kStrongFont, kBodySize * pixels_per_point);
}

AppFonts fonts_in(ImFontAtlas& atlas) {
  AppFonts fonts;
  if (atlas.Fonts.Size < kSlotCount) return fonts;
  fonts.body = atlas.Fonts[kBodySlot];
  fonts.button = fonts.body;  // same family and size
  fonts.small = atlas.Fonts[kSmallSlot];
  fonts.heading = atlas.Fonts[kHeadingSlot];
  fonts.monospace = atlas.Fonts[kMonospaceSlot];
  fonts.strong = atlas.Fonts[kStrongSlot];
  return fonts;
}

}  // namespace

ImFont* AppFonts::get(TextStyle style) const {
  switch (style) {
    case TextStyle::Small: return small;
    case TextStyle::Body: return body;
    case TextStyle::Button: return button;
    case TextStyle::Heading: return heading;
    case TextStyle::Monospace: return monospace;
  }
  return body;
}

void apply_theme(ImGuiStyle& style) {
  ImGui::StyleColorsLight(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour(0x1F2937);
  c[ImGuiCol_Border] = colour(palette::kLightOutline);
  c[ImGuiCol_Separator] = colour(palette::kLightOutline);
  c[ImGuiCol_SeparatorHovered] = colour(0xB9D0EE);
  c[ImGuiCol_SeparatorActive] = colour(0x1A6CE0);
  // Widgets at rest, under the pointer and being pressed.
  c[ImGuiCol_Button] = colour(0xFFFFFF);
  c[ImGuiCol_ButtonHovered] = colour(0xEEF2F7);
  c[ImGuiCol_ButtonActive] = colour(0xE7F0FD);
  c[ImGuiCol_FrameBg] = colour(0xFFFFFF);
  c[ImGuiCol_FrameBgHovered] = colour(0xEEF2F7);
  c[ImGuiCol_FrameBgActive] = colour(0xE7F0FD);
  c[ImGuiCol_HeaderHovered] = colour(0xEEF2F7);
  c[ImGuiCol_HeaderActive] = colour(0xE7F0FD);
  // Selection.
  c[ImGuiCol_Header] = colour(0xCFE2FB);
  c[ImGuiCol_TextSelectedBg] = colour(0xCFE2FB);
  c[ImGuiCol_CheckMark] = colour(0x1A6CE0);
  c[ImGuiCol_SliderGrabActive] = colour(0x1A6CE0);
  c[ImGuiCol_NavHighlight] = colour(0x1A6CE0);
  // Striped rows, windows and pop-ups.
  c[ImGuiCol_TableRowBgAlt] = colour(palette::kLightPanelFill);
  c[ImGuiCol_WindowBg] = colour(0xFFFFFF);
  c[ImGuiCol_PopupBg] = colour(0xFFFFFF);
  c[ImGuiCol_ChildBg] = colour(0xFFFFFF, 0.0f);

  style.FrameBorderSize = 1.0f;
  style.FrameRounding = 8.0f;
  style.GrabRounding = 8.0f;
  style.TabRounding = 8.0f;
  style.ChildRounding = 8.0f;
  style.WindowRounding = 12.0f;
  style.PopupRounding = 12.0f;
}

void apply_text_styles(ImGuiStyle& style) {
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
  // Buttons keep 12 x 6 around their text and reach the interactive height.
  style.FramePadding = ImVec2(12.0f, std::max(6.0f, (kInteractHeight - kButtonSize) / 2.0f));
}

AppFonts load_fonts(float pixels_per_point) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  add_fonts(*io.Fonts, pixels_per_point);
  AppFonts fonts = fonts_in(*io.Fonts);
  io.FontDefault = fonts.body;
  return fonts;
}

std::unique_ptr<ImFontAtlas> build_font_atlas(float pixels_per_point) {
  auto atlas = std::make_unique<ImFontAtlas>();
  // Only as tall as the glyphs need: a third less to convert and upload.
  atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;
  add_fonts(*atlas, pixels_per_point);
  // The RGBA copy the GL back end uploads is made here too: converting the
  // whole atlas costs about as much as rasterising it.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas->GetTexDataAsRGBA32(&pixels, &width, &height);
  return atlas;
}

AppFonts apply_look(float pixels_per_point, bool fonts_built) {
  ImGuiStyle style;
  apply_theme(style);
  apply_text_styles(style);
  style.ScaleAllSizes(pixels_per_point);
  ImGui::GetStyle() = style;
  if (!fonts_built) return load_fonts(pixels_per_point);
  ImGuiIO& io = ImGui::GetIO();
  AppFonts fonts = fonts_in(*io.Fonts);
  io.FontDefault = fonts.body;
  return fonts;
}

}  // namespace ostrel
