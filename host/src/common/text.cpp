/*
 * Holds UTF-8 and ASCII text helpers, all of them built on one decoder, decode_utf8. Trimming,
 * validation, lossy repair and splitting into code points each walk the text one decoded sequence
 * at a time. For an ill-formed sequence they take the decoder's length and its U+FFFD, so every
 * helper counts and replaces bad bytes the same way. append_utf8 runs the other direction and
 * encodes code points back into bytes.
 */
#include "common/text.h"

#include <cstdint>
#include <cstring>

namespace ostrel {
namespace {

// The one UTF-8 decoder: the code point at `i` and its length, or, for an
// ill-formed sequence, U+FFFD and the length of its longest prefix that could
// have begun a sequence (at least one byte). The narrow ranges of the second
// byte exclude overlong forms, surrogates and values past U+10FFFF.
struct Decoded {
  uint32_t cp;
  size_t len;
  bool ok;
};

Decoded decode_utf8(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  }
  // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF cannot start a sequence, so each is one bad byte.
  if (len == 0) return {0xfffd, 1, false};
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t cp = c & (0xff >> (len + 1));
  size_t k = 1;
  // The loop also ends at the end of the input. For a trailing "\xE2\x82" it stops with k = 2,
  // which gives U+FFFD with length 2.
  for (; k < len && i + k < s.size(); ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has the narrowed bounds: E0 80 fails because lo is 0xA0 there, so the
    // overlong form is rejected.
    if (cc < (k == 1 ? lo : 0x80) || cc > (k == 1 ? hi : 0xbf)) break;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (k < len) return {0xfffd, k, false};
  return {cp, len, true};
}

// The set matches the code points with Unicode's White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_text(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_utf8(text, start);
    // An ill-formed sequence ends the trimming as surely as a visible character does.
    if (!d.ok || !is_white_space(d.cp)) break;
    start += d.len;
  }
  size_t end = text.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xc0) == 0x80) --begin;
    const Decoded d = decode_utf8(text, begin);
    // The decode must cover exactly begin to end. Stray continuation bytes, or a sequence cut
    // short, stop the trimming at that point.
    if (!d.ok || d.len != end - begin || !is_white_space(d.cp)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_utf8(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the bytes 'A' to 'Z' change, so the bytes of multibyte UTF-8 sequences (all 0x80 and
    // above) stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with_ascii_case(std::string_view text, std::string_view suffix) {
  // Only `text` is lowered, so a suffix with capitals never matches.
  return text.size() >= suffix.size() && ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::string to_utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decode_utf8(s, i);
    if (d.ok) {
      // Well-formed sequences are copied as their original bytes.
      out.append(s.substr(i, d.len));
    } else {
      // A single U+FFFD stands for the whole bad prefix: "a\xE2\x82" becomes "a" followed by one
      // U+FFFD.
      out += kReplacement;
    }
    i += d.len;
  }
  return out;
}

std::u32string utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Decoded d = decode_utf8(text, i);
    // On failure d.cp is 0xFFFD, so this gives as many U+FFFD as to_utf8_lossy writes.
    out.push_back(static_cast<char32_t>(d.cp));
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // The form is chosen by range. For example, 0xE9 is below 0x800 and so gives 0xC0|3 = 0xC3 and
  // 0x80|0x29 = 0xA9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

std::string code_points_utf8(std::u32string_view chars) {
  std::string out;
  // One byte per code point is a lower bound on the output size.
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

}  // namespace ostrel
