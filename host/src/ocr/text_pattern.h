#pragma once
// The text-pattern rule shared by the text wait and the watch rules: "?"
// stands for one character, "*" for any run of characters (also none), every
// other character for itself, and the pattern must cover the whole text.
// Characters are Unicode code points; letters are compared lower-cased unless
// the match is case-sensitive.

#include <string>
#include <string_view>

#include "common/text.h"

namespace ostrel {

// The text's characters; unless case-sensitive, each replaced by its full
// Unicode lower-case mapping (one character may become several).
std::u32string text_chars(bool case_sensitive, std::string_view text);

// Whether the pattern covers the whole subject (both already text_chars).
bool wildcard_match(std::u32string_view pattern, std::u32string_view subject);

// text_chars of both, then wildcard_match.
bool text_pattern_matches(std::string_view pattern, std::string_view text, bool case_sensitive);

// Unicode White_Space.
bool is_unicode_white_space(char32_t c);
// Unicode Alphabetic, or a number (Nd, Nl, No).
bool is_unicode_alphanumeric(char32_t c);

}  // namespace ostrel
