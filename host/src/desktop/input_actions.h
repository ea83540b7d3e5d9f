#pragma once
// Synthetic input written down as a list of steps before anything is
// injected: the step type, its keys, modifiers and buttons.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel {

enum class MouseButton : uint8_t { Left, Right, Middle };

enum class Modifier : uint8_t { Ctrl, Alt, Shift, Meta };

// A named key. F, Digit, Letter and Char carry a value: the function key's
// number (1 to 15), the digit (0 to 9), the lower-case ASCII code of the
// letter, or the Unicode scalar value of the character.
struct Key {
  enum class Kind : uint8_t {
    Up, Right, Down, Left, PageUp, PageDown, Backspace, Delete, Enter, Tab, Escape, Home, Space, End,
    F, Digit, Letter, Comma, Period, Semicolon, Minus, Plus, Slash, NumpadAdd, NumpadSubtract, Char,
  };
  Kind kind = Kind::Enter;
  uint32_t value = 0;

  static Key named(Kind kind) { return Key{kind, 0}; }
  static Key f(uint8_t n) { return Key{Kind::F, n}; }
  static Key digit(uint8_t d) { return Key{Kind::Digit, d}; }
  static Key letter(char lower) { return Key{Kind::Letter, static_cast<uint8_t>(lower)}; }
  static Key character(char32_t c) { return Key{Kind::Char, static_cast<uint32_t>(c)}; }
  bool operator==(const Key&) const = default;
};

// One step of synthetic input.
struct InputAction {
  struct MouseMove {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MouseMove&) const = default;
  };
  struct ButtonDown {
    MouseButton button;
    bool operator==(const ButtonDown&) const = default;
  };
  struct ButtonUp {
    MouseButton button;
    bool operator==(const ButtonUp&) const = default;
  };
  struct ModifierDown {
    Modifier modifier;
    bool operator==(const ModifierDown&) const = default;
  };
  struct ModifierUp {
    Modifier modifier;
    bool operator==(const ModifierUp&) const = default;
  };
  struct KeyTap {
    Key key;
    bool operator==(const KeyTap&) const = default;
  };
  struct KeyDown {
    Key key;
    bool operator==(const KeyDown&) const = default;
  };
  struct KeyUp {
    Key key;
    bool operator==(const KeyUp&) const = default;
  };
  struct TypeText {
    std::string text;  // UTF-8
    bool operator==(const TypeText&) const = default;
  };
  struct WheelVertical {
    int32_t notches = 0;
    bool operator==(const WheelVertical&) const = default;
  };
  struct WheelHorizontal {
    int32_t notches = 0;
    bool operator==(const WheelHorizontal&) const = default;
  };
  struct WheelPixels {
    double delta_x = 0;
    double delta_y = 0;
    bool operator==(const WheelPixels&) const = default;
  };
  struct SleepMs {
    uint64_t ms = 0;
    bool operator==(const SleepMs&) const = default;
  };

  using Step = std::variant<MouseMove, ButtonDown, ButtonUp, ModifierDown, ModifierUp, KeyTap, KeyDown, KeyUp,
                            TypeText, WheelVertical, WheelHorizontal, WheelPixels, SleepMs>;

  template <class T>
    requires std::is_constructible_v<Step, T&&>
  InputAction(T&& step) : step(std::forward<T>(step)) {}

  Step step;
  bool operator==(const InputAction&) const = default;
};

using InputActions = std::vector<InputAction>;

void push_input_action(InputActions& list, InputAction action);

}  // namespace ostrel
