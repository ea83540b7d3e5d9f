#pragma once
// The text on either side of an AI request: the prompt that asks a model
// where an element is on an image, and readers that pull coordinates or a
// JSON value out of a model's free-text reply. Pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"
#include "common/result.h"
#include "ai/ai_images.h"

namespace ostrel {

struct CoordinatePair {
  double x = 0;
  double y = 0;
  bool operator==(const CoordinatePair&) const = default;
};

// True for models that answer coordinates on a 0-1000 scale across the image
// (names holding "gemini" or "qwen3", in any case).
bool model_uses_1000_scale(std::string_view model);

// The find prompt for `model`, naming the image's size as sent.
std::string build_find_prompt(std::string_view description, std::string_view model, const ImageScale& sent);

// A run of 1 to 5 ASCII digits at the start of the text: its value and the
// text after it. No digit, or 6 digits or more, gives nothing.
std::optional<std::pair<double, std::string_view>> parse_small_uint(std::string_view text);

// An x,y pair from a reply: the labelled form ("x: 512, y: 384") first, else
// the first two numbers joined by a comma ("(512, 384)").
std::optional<CoordinatePair> parse_find_reply(std::string_view reply);

// The JSON value in a reply: the whole reply without code fences, else the
// span from the first opening to the last closing bracket. The error is
// json_error_text of the parse that decided.
Result<Json> parse_model_json(std::string_view reply);

// A JSON reader's error with its place at the end: "{reason} at line {}
// column {}"; the text of an error without a place as it is.
std::string json_error_text(const Error& error);

}  // namespace ostrel
