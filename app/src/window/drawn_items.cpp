#include "window/drawn_items.h"

#include <imgui_internal.h>

#include <algorithm>

namespace ostrel {
namespace {

thread_local std::vector<DrawnItem>* recording = nullptr;

void note(std::string_view part, std::string_view text, ImVec2 min, ImVec2 max, bool clipped = false,
          bool wraps_in_word = false) {
  if (recording == nullptr) return;
  // Only the rows a scroll area shows; across, the item keeps its whole
  // width, so that one running out of its panel shows as such.
  const float clip_top = ImGui::GetWindowDrawList()->GetClipRectMin().y;
  const float clip_bottom = ImGui::GetWindowDrawList()->GetClipRectMax().y;
  const float top = std::max(min.y, clip_top);
  const float bottom = std::min(max.y, clip_bottom);
  if (bottom <= top) return;
  recording->push_back(DrawnItem{std::string(part), std::string(text), ImVec2(min.x, top), ImVec2(max.x, bottom),
                                 clipped, wraps_in_word});
}

// The blanks the toolkit wraps at.
bool blank(char c) { return c == ' ' || c == '\t'; }

const char* next_code_point(const char* at, const char* end) {
  ++at;
  while (at < end && (static_cast<unsigned char>(*at) & 0xC0) == 0x80) ++at;
  return at;
}

}  // namespace

DrawnItemsRecording::DrawnItemsRecording(std::vector<DrawnItem>* items) : saved_(recording) {
  if (items != nullptr) items->clear();
  recording = items;
}

DrawnItemsRecording::~DrawnItemsRecording() { recording = saved_; }

void note_drawn(std::string_view part, std::string_view text, ImVec2 min, ImVec2 max) {
  note(part, text, min, max);
}

void note_last_item(std::string_view part, std::string_view text) {
  note_drawn(part, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void note_last_text(std::string_view part, std::string_view text) {
  if (recording == nullptr) return;
  // The lines as the toolkit's text drawing breaks them.
  const ImVec2 min = ImGui::GetItemRectMin();
  const float wrap_pos = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  const float wrap_width = wrap_pos >= 0.0f ? ImGui::CalcWrapWidthForPos(min, wrap_pos) : 0.0f;
  ImFont* font = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / font->FontSize;
  const float line_height = ImGui::GetTextLineHeight();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  float top = min.y;
  do {
    const char* line_end = std::find(at, end, '\n');
    bool wrapped = false;
    if (wrap_width > 0.0f) {
      const char* wrap = font->CalcWordWrapPositionA(scale, at, end, wrap_width);
      if (wrap == at && at < end) wrap = next_code_point(at, end);
      if (wrap < line_end) {
        line_end = wrap;
        wrapped = true;
      }
    }
    const std::string_view line(at, static_cast<size_t>(line_end - at));
    const bool in_word = wrapped && !line.empty() && !blank(line.back()) && line_end < end && !blank(*line_end);
    note(part, line, ImVec2(min.x, top),
         ImVec2(min.x + ImGui::CalcTextSize(line.data(), line.data() + line.size()).x, top + line_height), false,
         in_word);
    top += line_height;
    at = line_end;
    if (wrapped) {
      // A wrap swallows the blanks after it, and a line break right after them.
      while (at < end && blank(*at)) ++at;
    }
    if (at < end && *at == '\n') ++at;
  } while (at < end);
}

void note_last_field(std::string_view part, std::string_view value, std::string_view hint) {
  if (!value.empty()) {
    note_last_item(part, value);
    return;
  }
  // The toolkit draws the hint inside the left padding and clips it at the
  // field's right edge.
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  const float room = max.x - min.x - ImGui::GetStyle().FramePadding.x;
  note(part, hint, min, max, ImGui::CalcTextSize(hint.data(), hint.data() + hint.size()).x > room);
}

}  // namespace ostrel
