#pragma once
// The text that send_text types: literal characters and "${...}" key tokens
// such as ${KEY_ENTER} or ${KEY_CTRL+KEY_A}, turned into input steps.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/input_actions.h"
#include "common/result.h"

namespace ostrel {

// One parsed piece of the text.
struct KeySegment {
  struct Text {
    std::string text;  // never empty
    bool operator==(const Text&) const = default;
  };
  struct Combo {
    std::vector<Modifier> modifiers;  // in the order written, no repeats
    std::optional<Key> key;
    bool operator==(const Combo&) const = default;
  };
  std::variant<Text, Combo> piece;
  bool operator==(const KeySegment&) const = default;
};

// Splits the text into literal runs and key tokens; the first bad token
// answers its "bad_key: " text.
Result<std::vector<KeySegment>> parse_key_segments(std::string_view text);

// The content of one token (between "${" and "}") as a key combination.
Result<KeySegment::Combo> parse_key_combo(std::string_view content);

// The steps that type the segments: literal runs as TypeText, each
// combination as its modifiers down, a tap of its key, its modifiers up.
InputActions key_segment_actions(const std::vector<KeySegment>& segments);

// Rewrites tapping steps in place to press (hold true) or release (hold
// false) the same keys and modifiers.
void apply_hold(InputActions& actions, bool hold);

}  // namespace ostrel
