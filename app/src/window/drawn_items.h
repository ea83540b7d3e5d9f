#pragma once
// What a frame drew where, when asked for: the texts and controls of the
// window's own layout with their rectangles (pixels) and the text they show.
// With it the layout can be checked at any width: nothing overlaps, nothing
// runs out of the window, and a cut text ends in an ellipsis. A frame that is
// not asked for records nothing.

#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace ostrel {

struct DrawnItem {
  std::string part;  // where in the window: "bottom row", "files row", ...
  std::string text;  // as drawn
  ImVec2 min;
  ImVec2 max;
  // The toolkit cuts `text` off at the item's edge, mid-letter and with no
  // ellipsis.
  bool clipped = false;
  // A line that the toolkit's wrapping ended inside a word, at no space.
  bool wraps_in_word = false;
};

// Records what this thread draws into `items` while it lives (nothing when
// `items` is null); the items before it are dropped.
class DrawnItemsRecording {
 public:
  explicit DrawnItemsRecording(std::vector<DrawnItem>* items);
  ~DrawnItemsRecording();
  DrawnItemsRecording(const DrawnItemsRecording&) = delete;
  DrawnItemsRecording& operator=(const DrawnItemsRecording&) = delete;

 private:
  std::vector<DrawnItem>* saved_;
};

// Notes an item with the rows of it that the current clip rectangle shows;
// an item scrolled out of view is left out.
void note_drawn(std::string_view part, std::string_view text, ImVec2 min, ImVec2 max);

// Notes the last widget the toolkit laid out.
void note_last_item(std::string_view part, std::string_view text);

// Notes the last text item, drawn from `text` in the current font, one item
// per line as the toolkit laid the lines out: at the text's line breaks and,
// while a wrap position is pushed, where the toolkit wrapped it.
void note_last_text(std::string_view part, std::string_view text);

// Notes the last one-line text field: its value, or while that is empty the
// hint it shows in its place.
void note_last_field(std::string_view part, std::string_view value, std::string_view hint);

}  // namespace ostrel
