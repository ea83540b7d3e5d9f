/*
 * Turns text into Unicode code points, lower-cased one character at a time unless case matters. It
 * matches a pattern of "?" and "*" against the whole of such a text in a single forward walk that
 * goes back only to the last star. text_pattern_matches chains the two steps. The two
 * character-class helpers ask ICU for Unicode properties.
 */
#include "ocr/text_pattern.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "common/text.h"

namespace ostrel {
namespace {

void append_lower(char32_t c, std::u32string& out) {
  // ASCII is lowered without ICU by shifting A to Z up by 32, so 'Q' (0x51) becomes 'q' (0x71).
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // The full mapping of one character on its own: no context, no locale.
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode err = U_ZERO_ERROR;
  // An empty locale and a lone character give the plain mapping. An error, such as a result longer
  // than the eight UTF-16 units of `dest`, keeps the character as it is.
  const int32_t n = u_strToLower(dest, 8, src, len, "", &err);
  if (U_FAILURE(err) || n > 8) {
    out.push_back(c);
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    // U16_NEXT joins surrogate pairs again, so a lower-case form beyond the BMP is pushed as one
    // code point.
    U16_NEXT(dest, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

}  // namespace

std::u32string text_chars(bool case_sensitive, std::string_view text) {
  std::u32string chars = utf8_code_points(text);
  if (case_sensitive) return chars;
  std::u32string lower;
  lower.reserve(chars.size());
  for (char32_t c : chars) append_lower(c, lower);
  return lower;
}

bool wildcard_match(std::u32string_view pattern, std::u32string_view subject) {
  size_t p = 0;
  size_t s = 0;
  // `star` is the position of the last '*' seen and `resume` is the subject position it was last
  // tried from. For "a*c" on "abcc", the star first takes "b", the first 'c' matches, and then the
  // star takes "bc".
  size_t star = std::u32string_view::npos;
  size_t resume = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == subject[s])) {
      ++p;
      ++s;
    } else if (star != std::u32string_view::npos) {
      // Let the last star take one more character and try again from there.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

bool text_pattern_matches(std::string_view pattern, std::string_view text, bool case_sensitive) {
  return wildcard_match(text_chars(case_sensitive, pattern), text_chars(case_sensitive, text));
}

bool is_unicode_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_unicode_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace ostrel
