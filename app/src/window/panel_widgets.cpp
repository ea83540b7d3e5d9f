/*
 * Draws and measures text and small widgets on the toolkit's draw list: scoped font scaling,
 * labels cut or wrapped to a pixel width, buttons and links drawn over invisible buttons, and
 * hover texts. Cutting and wrapping work on UTF-8 code point boundaries, so no character is split.
 * They take a TextWidth, so the same logic runs with any measure, and the drawing wrappers pass
 * the current font's. A FontAt must outlive the text drawn under it, because its destructor
 * restores the font's scale and pops the font.
 */
#include "window/panel_widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <utility>

#include "common/text.h"
#include "window/theme.h"

namespace ostrel {
namespace {

// The colour with the current style alpha applied (faded inside a disabled block).
ImU32 styled(ImU32 colour) {
  if (colour == 0) return 0;
  return ImGui::GetColorU32(colour);
}

// Darkens the colour by scaling red, green and blue by `factor` and keeping alpha; each channel is
// truncated, so 0xFF at 0.85 becomes 216 (0xD8).
ImU32 shade(ImU32 colour, float factor) {
  const auto channel = [&](int shift) {
    return static_cast<ImU32>(static_cast<float>((colour >> shift) & 0xff) * factor) & 0xff;
  };
  return (colour & IM_COL32_A_MASK) | (channel(IM_COL32_R_SHIFT) << IM_COL32_R_SHIFT) |
         (channel(IM_COL32_G_SHIFT) << IM_COL32_G_SHIFT) | (channel(IM_COL32_B_SHIFT) << IM_COL32_B_SHIFT);
}

// Byte offsets of the starts of the code points of `text`, and its end.
std::vector<size_t> code_point_bounds(std::string_view text) {
  std::vector<size_t> bounds;
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte of the form 10xxxxxx continues a code point and every other byte starts one; for "aé"
    // (bytes 61 C3 A9) the bounds are 0, 1 and 3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bounds.push_back(i);
  }
  // With the end included, bounds[k] is the byte length of the first k code points and
  // bounds.size() - 1 is the code point count.
  bounds.push_back(text.size());
  return bounds;
}

// wrap_to_width for text without line breaks. A text is taken to be no
// wider than its parts together, so a line is measured whole only where the
// widths of its parts added up do not show that it fits: near its end.
void wrap_paragraph(std::string_view text, float width, const TextWidth& measure, std::vector<std::string>& lines) {
  const auto span = [&](size_t from, size_t to) { return text.substr(from, to - from); };
  // The line so far is text[start, end), at most `wide`.
  size_t start = 0, end = 0;
  float wide = 0.0f;
  // Adds the next piece's width to a running sum, and measures the whole line again only when that
  // sum overflows on a line that already holds text. The sum is kept even when the answer is no,
  // because the caller then starts a new line and resets it.
  const auto fits_with = [&](size_t to) {
    wide += measure(span(end, to));
    if (wide > width && end != start) wide = measure(span(start, to));
    return wide <= width;
  };
  // A word too wide for a line of its own is broken at its characters, as
  // many on each line as fit (at least one). A line holds about as many as
  // the one before: the search starts from there.
  const auto break_word = [&](size_t word_end) {
    std::vector<size_t> bounds = code_point_bounds(span(start, word_end));
    for (size_t& bound : bounds) bound += start;
    const size_t last = bounds.size() - 1;
    // `from` indexes the first character of the line being filled; `guess` is how many characters
    // the previous broken line held, 1 before any.
    size_t from = 0, guess = 1;
    while (from < last) {
      const auto fits = [&](size_t to) { return measure(span(bounds[from], bounds[to])) <= width; };
      // Fits up to `lo` (or `lo` is the one character), not up to `hi`.
      size_t lo = from + 1, hi = std::min(from + guess, last);
      // When the guess fits, the step doubles (1, 2, 4, …) until a span overflows or reaches the
      // word's end, which brackets the answer in few measurements.
      if (fits(hi)) {
        lo = hi;
        for (size_t step = 1; lo < last; step *= 2) {
          hi = std::min(lo + step, last);
          if (!fits(hi)) break;
          lo = hi;
        }
      }
      // Binary search between a fitting `lo` and an overflowing `hi`; when even the guess
      // overflowed, `lo` is the single character at from + 1, kept even if it alone is wider than
      // `width`.
      while (hi > lo + 1) {
        const size_t mid = (lo + hi) / 2;
        if (fits(mid)) {
          lo = mid;
        } else {
          hi = mid;
        }
      }
      // The rest of the word fits (or is one last character), so it is not emitted here; it stays
      // as the open line, and the next word may still join it.
      if (lo == last) break;
      lines.emplace_back(span(bounds[from], bounds[lo]));
      guess = lo - from;
      from = lo;
    }
    // The word's last piece becomes the open line, with its measured width, so the main loop can
    // keep adding words after it.
    start = bounds[from];
    end = word_end;
    wide = measure(span(start, end));
  };
  const size_t first_line = lines.size();
  size_t word = 0;
  for (;;) {
    const size_t space = text.find(' ', word);
    const size_t word_end = space == std::string_view::npos ? text.size() : space;
    // fits_with measures span(end, word_end), which includes the space before the word, so spaces
    // are kept only between words on one line.
    if (start != end && !fits_with(word_end)) {
      lines.emplace_back(span(start, end));
      end = start;
    }
    if (start == end) {
      // The word begins the line; spaces before it are dropped.
      start = end = word;
      wide = 0.0f;
      // A word that does not fit even on an empty line is broken, and every piece but its last is
      // emitted as a line there.
      if (!fits_with(word_end)) break_word(word_end);
    }
    end = word_end;
    if (space == std::string_view::npos) break;
    word = space + 1;
  }
  // An empty paragraph still gives one empty line, so blank lines between line breaks are kept.
  if (start != end || lines.size() == first_line) lines.emplace_back(span(start, end));
}

}  // namespace

FontAt::FontAt(FrameContext& frame, ImFont* font, float points)
    : font_(font != nullptr ? font : ImGui::GetFont()), saved_scale_(font_->Scale) {
  // Scales from the loaded pixel size to the requested one: a font loaded at 28 pixels with
  // frame.px(points) of 14 gets scale 0.5. A font whose size is 0 keeps scale 1, which avoids
  // dividing by zero.
  font_->Scale = font_->FontSize > 0.0f ? frame.px(points) / font_->FontSize : 1.0f;
  ImGui::PushFont(font_);
}

FontAt::~FontAt() {
  // The scale goes back first: popping re-reads the scale of the font below,
  // which may be this same font.
  font_->Scale = saved_scale_;
  ImGui::PopFont();
}

ImVec2 text_size(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size());
}

void plain_label(std::string_view text, ImU32 colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

TextWidth current_font_width() {
  return [](std::string_view text) { return text_size(text).x; };
}

std::string cut_to_width(std::string_view text, float width, const TextWidth& measure) {
  if (measure(text) <= width) return std::string(text);
  constexpr std::string_view kEllipsis = "…";
  const std::vector<size_t> bounds = code_point_bounds(text);
  // The most code points whose text with the ellipsis still fits.
  size_t lo = 0, hi = bounds.size() - 1;
  while (lo < hi) {
    // Rounding mid up makes every step change lo or hi, so the loop ends; with lo 3 and hi 4 it
    // tries 4.
    const size_t mid = (lo + hi + 1) / 2;
    std::string candidate(text.substr(0, bounds[mid]));
    candidate += kEllipsis;
    if (measure(candidate) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string fitted(text.substr(0, bounds[lo]));
  fitted += kEllipsis;
  return fitted;
}

std::string fit_to_width(std::string_view text, float width) {
  return cut_to_width(text, width, current_font_width());
}

std::vector<std::string> wrap_to_width(std::string_view text, float width, const TextWidth& measure) {
  std::vector<std::string> lines;
  for (;;) {
    // Each segment between line breaks is wrapped on its own; a trailing line break adds a final
    // empty line.
    const size_t line_break = text.find('\n');
    wrap_paragraph(text.substr(0, line_break), width, measure, lines);
    if (line_break == std::string_view::npos) return lines;
    text.remove_prefix(line_break + 1);
  }
}

std::string wrapped_label(std::string_view text, float width) {
  std::string shown;
  bool first = true;
  // A zero or negative width is raised to 1 pixel; each code point then gets a line of its own.
  for (const std::string& line : wrap_to_width(text, std::max(1.0f, width), current_font_width())) {
    // std::exchange returns the old value, so a line break goes before every line but the first.
    if (!std::exchange(first, false)) shown += '\n';
    shown += line;
  }
  ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
  return shown;
}

std::string_view macro_file_name(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string fit_macro_name(std::string_view name, float width, const TextWidth& measure) {
  if (measure(name) <= width) return std::string(name);
  // Only the file name is cut, so a too-wide name loses its folders first: "a/b/macro" becomes
  // "macro" if that fits.
  return cut_to_width(macro_file_name(name), width, measure);
}

std::string fitted_label(std::string_view text, ImU32 colour, float width) {
  std::string shown = fit_to_width(text, std::max(0.0f, width));
  plain_label(shown, colour);
  return shown;
}

std::string fitted_hint(std::string_view hint) {
  return fit_to_width(hint, ImGui::CalcItemWidth() - ImGui::GetStyle().FramePadding.x * 2.0f);
}

void separator_line(float left, float y) {
  // `right` is the screen x where the content region ends; std::max keeps the rectangle from
  // inverting when `left` lies past it.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(left, y), ImVec2(std::max(left, right), y + 1.0f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
}

void centred_wrapped_label(std::string_view text, ImU32 colour) {
  const float left = ImGui::GetCursorPosX();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  for (const std::string& line : wrap_to_width(text, width, current_font_width())) {
    // `left` is window-relative and each line is shifted by half the room it leaves; a line wider
    // than `width` starts at the left edge.
    ImGui::SetCursorPosX(left + std::max(0.0f, (width - text_size(line).x) / 2.0f));
    plain_label(line, colour);
  }
}

ImVec2 look_button_size(FrameContext& frame, std::string_view text, const ButtonLook& look) {
  // The FontAt is scoped to this function, so the button's font applies only while the label is
  // measured.
  FontAt font(frame, look.font, look.font_points);
  const ImVec2 label = text_size(text);
  const ImVec2 padding = ImGui::GetStyle().FramePadding;
  return ImVec2(std::max(frame.px(look.min_size.x), label.x + padding.x * 2.0f),
                std::max(frame.px(look.min_size.y), label.y + padding.y * 2.0f));
}

bool look_button(FrameContext& frame, const char* id, std::string_view text, const ButtonLook& look) {
  const ImVec2 size = look_button_size(frame, text, look);
  // The invisible button only takes input; everything visible is drawn by hand over its rectangle.
  const bool clicked = ImGui::InvisibleButton(id, size);
  const bool hovered = ImGui::IsItemHovered();
  const bool held = ImGui::IsItemActive();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const float rounding = frame.px(look.rounding);
  const bool white = (look.fill & ~IM_COL32_A_MASK) == (rgb(0xFFFFFF) & ~IM_COL32_A_MASK) &&
                     ((look.fill >> IM_COL32_A_SHIFT) & 0xff) == 0xff;
  ImU32 fill = look.fill;
  // Inside a disabled block the fill is left as it is, and styled() fades it with the style alpha.
  if (ImGui::GetItemFlags() & ImGuiItemFlags_Disabled) {
    // unchanged
  } else if (held && hovered) {
    // White and unfilled buttons take the theme's fills when pressed or hovered; coloured ones are
    // darkened to 85% when pressed and 92% when only hovered.
    fill = white ? rgb(palette::kSelectedRowFill) : (fill == 0 ? rgb(palette::kSelectedRowFill) : shade(fill, 0.85f));
  } else if (hovered) {
    fill = white ? rgb(palette::kHoverFill) : (fill == 0 ? rgb(palette::kHoverFill) : shade(fill, 0.92f));
  }
  if (fill != 0) draw->AddRectFilled(min, max, styled(fill), rounding);
  if (look.border != 0) {
    // Inside the button; the toolkit centres the line half a pixel in.
    const float half = frame.px(1.0f) / 2.0f;
    // At px(1) = 2, half is 1 and the outline is inset by 0.5, so its full width stays inside the
    // button; at px(1) = 1 the inset is 0.
    const float inset = std::max(0.0f, half - 0.5f);
    draw->AddRect(ImVec2(min.x + inset, min.y + inset), ImVec2(max.x - inset, max.y - inset), styled(look.border),
                  std::max(0.0f, rounding - half), 0, frame.px(1.0f));
  }
  // The label is measured again in the button's font, because the FontAt in look_button_size ended
  // when that function returned.
  FontAt font(frame, look.font, look.font_points);
  const ImVec2 label = text_size(text);
  draw->AddText(ImVec2(min.x + (size.x - label.x) / 2.0f, min.y + (size.y - label.y) / 2.0f), styled(look.text),
                text.data(), text.data() + text.size());
  return clicked;
}

bool link_label(const char* id, std::string_view text, ImU32 colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 size = text_size(text);
  // Each side is at least 1 because the toolkit's invisible button does not accept a zero size,
  // which empty text would give.
  const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, size.x), std::max(1.0f, size.y)));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddText(pos, styled(colour), text.data(), text.data() + text.size());
  if (ImGui::IsItemHovered()) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const float y = pos.y + size.y - 1.0f;
    draw->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + size.x, y), styled(colour), 1.0f);
  }
  return clicked;
}

void hover_text(FrameContext& frame, std::string_view text) {
  if (!ImGui::IsItemHovered()) return;
  ImGui::BeginTooltip();
  // The tooltip's width in pixels, less the cursor's x inside the tooltip, is the room left for
  // the wrapped text.
  wrapped_label(text, frame.px(kTooltipWidth) - ImGui::GetCursorPosX());
  ImGui::EndTooltip();
}

}  // namespace ostrel
