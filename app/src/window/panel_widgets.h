#pragma once
// Drawing helpers the panels share: text in a font at a size of its own,
// buttons with their own fill and outline, links, hover texts and text cut
// to a width with an ellipsis.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "window/window_runner.h"

namespace ostrel {

// While it lives, text is drawn in `font` at `points`, scaled from the size
// the font was loaded at.
class FontAt {
 public:
  FontAt(FrameContext& frame, ImFont* font, float points);
  ~FontAt();
  FontAt(const FontAt&) = delete;
  FontAt& operator=(const FontAt&) = delete;

 private:
  ImFont* font_;
  float saved_scale_;
};

// The size of one line of text in the current font.
ImVec2 text_size(std::string_view text);

// One line of text at the cursor in the current font.
void plain_label(std::string_view text, ImU32 colour);

// How wide a text is (pixels).
using TextWidth = std::function<float(std::string_view)>;

// The width of text in the current font.
TextWidth current_font_width();

// The longest start of `text` that fits in `width`, followed by "…" when it
// had to be cut.
std::string cut_to_width(std::string_view text, float width, const TextWidth& measure);

// cut_to_width in the current font.
std::string fit_to_width(std::string_view text, float width);

// `text` in lines no wider than `width`, broken at its own line breaks and
// at spaces (the space that breaks a line is dropped); only a word wider
// than a whole line is broken inside.
std::vector<std::string> wrap_to_width(std::string_view text, float width, const TextWidth& measure);

// Text in the current colour, in lines no wider than `width` broken as
// wrap_to_width breaks them in the current font (the toolkit's own wrapping
// also breaks after a full stop or comma inside a word); answers the text as
// drawn, its lines joined by line breaks.
std::string wrapped_label(std::string_view text, float width);

// The part of a folder-relative macro name after its last "/".
std::string_view macro_file_name(std::string_view name);

// A folder-relative macro name in `width`: whole when it fits, else its file
// name, cut with "…" only when even that does not fit.
std::string fit_macro_name(std::string_view name, float width, const TextWidth& measure);

// A line of text, cut with an ellipsis when wider than `width` pixels;
// answers the text as shown.
std::string fitted_label(std::string_view text, ImU32 colour, float width);

// `hint` cut with "…" to the room the next one-line text field gives its
// text: the toolkit would clip a longer hint mid-letter at the field's edge.
std::string fitted_hint(std::string_view hint);

// A 1-pixel horizontal line across the available width, from `left` at `y`
// (screen pixels), in the theme's separator colour.
void separator_line(float left, float y);

// Text wrapped at the available width, each line centred in it.
void centred_wrapped_label(std::string_view text, ImU32 colour);

struct ButtonLook {
  ImU32 fill = 0;    // 0: no fill
  ImU32 text = 0;
  ImU32 border = 0;  // 0: no outline
  float rounding = 8.0f;
  ImVec2 min_size{0.0f, 0.0f};  // points
  ImFont* font = nullptr;       // nullptr: the current font
  float font_points = 14.0f;
};

// A button as wide as its text plus the frame padding and at least
// `min_size`; answers whether it was clicked. Inside a disabled block it is
// drawn faded and never clicks.
bool look_button(FrameContext& frame, const char* id, std::string_view text, const ButtonLook& look);

// The size look_button gives the button (pixels).
ImVec2 look_button_size(FrameContext& frame, std::string_view text, const ButtonLook& look);

// Text that acts as a link: a pointing hand and an underline under the
// pointer; answers whether it was clicked.
bool link_label(const char* id, std::string_view text, ImU32 colour);

// A hover text for the last item, wrapped at the window's hover-text width.
void hover_text(FrameContext& frame, std::string_view text);

}  // namespace ostrel
