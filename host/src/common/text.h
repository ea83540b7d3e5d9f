#pragma once
// Small text helpers shared by every component.

#include <string>
#include <string_view>

namespace ostrel {

// Both ends trimmed of Unicode white space.
std::string_view trim_text(std::string_view text);

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// Whether `text` ends with `suffix` (given in lower case), ASCII letters of
// any case.
bool ends_with_ascii_case(std::string_view text, std::string_view suffix);

// The operating system's text for an error number, as "No such file or
// directory (os error 2)".
std::string os_error_text(int err);

// UTF-8 text with each ill-formed sequence (the longest prefix of a possible
// sequence, or one byte) replaced by U+FFFD. Valid input comes back unchanged.
std::string to_utf8_lossy(std::string_view bytes);

// The code points of UTF-8 text, each ill-formed sequence read as one U+FFFD
// (as to_utf8_lossy replaces it), and back.
std::u32string utf8_code_points(std::string_view text);
std::string code_points_utf8(std::u32string_view chars);
void append_utf8(std::string& out, char32_t cp);

}  // namespace ostrel
