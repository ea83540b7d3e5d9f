#include "window/drawn_items.h"

#include <algorithm>

namespace ostrel {
namespace {

thread_local std::vector<DrawnItem>* recording = nullptr;

}  // namespace

DrawnItemsRecording::DrawnItemsRecording(std::vector<DrawnItem>* items) : saved_(recording) {
  if (items != nullptr) items->clear();
  recording = items;
}

DrawnItemsRecording::~DrawnItemsRecording() { recording = saved_; }

void note_drawn(std::string_view part, std::string_view text, ImVec2 min, ImVec2 max) {
  if (recording == nullptr) return;
  // Only the rows a scroll area shows; across, the item keeps its whole
  // width, so that one running out of its panel shows as such.
  const float clip_top = ImGui::GetWindowDrawList()->GetClipRectMin().y;
  const float clip_bottom = ImGui::GetWindowDrawList()->GetClipRectMax().y;
  const float top = std::max(min.y, clip_top);
  const float bottom = std::min(max.y, clip_bottom);
  if (bottom <= top) return;
  recording->push_back(DrawnItem{std::string(part), std::string(text), ImVec2(min.x, top), ImVec2(max.x, bottom)});
}

void note_last_item(std::string_view part, std::string_view text) {
  note_drawn(part, text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace ostrel
