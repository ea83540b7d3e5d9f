/*
 * Turns macro variable names into keys and answers the built-in variables. A key is the trimmed
 * name upper-cased through ICU. ICU works on UTF-16, so the text goes from UTF-8 to UTF-16 and
 * back. Built-ins are matched against keys already in that form, and read the run's shared state,
 * the environment or the display list.
 */
#include "runtime/variables.h"

#include <unicode/ustring.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/host_reply.h"
#include "common/numbers.h"
#include "common/text.h"
#include "runtime/bridge_params.h"
#include "shared/shared_state.h"
#include "system/display_list.h"

namespace ostrel {
namespace {

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  for (char32_t c : utf8_code_points(text)) {
    // A code point above the BMP becomes a surrogate pair: for U+1F600, subtracting 0x10000 leaves
    // 0xF600, which gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// Upper case by Unicode's full case mapping ("ß" becomes "SS").
std::string unicode_upper(std::string_view text) {
  const std::u16string wide = utf8_to_utf16(text);
  // Full case mapping can lengthen text (one "ß" gives two letters), so the buffer holds three
  // units per input unit, plus one.
  std::u16string upper(wide.size() * 3 + 1, u'\0');
  UErrorCode err = U_ZERO_ERROR;
  // The empty locale string selects the root rules, so no language-specific casing applies.
  const int32_t n = u_strToUpper(reinterpret_cast<UChar*>(upper.data()), static_cast<int32_t>(upper.size()),
                                 reinterpret_cast<const UChar*>(wide.data()), static_cast<int32_t>(wide.size()), "",
                                 &err);
  // On any ICU failure, a buffer overflow included, the trimmed text is returned without
  // upper-casing.
  if (U_FAILURE(err) || n < 0) return std::string(text);
  upper.resize(static_cast<size_t>(n));
  std::u32string chars;
  for (size_t i = 0; i < upper.size(); ++i) {
    char32_t c = upper[i];
    // A high surrogate is joined with the next unit back into one code point; a lone one at the
    // end passes through as it is.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < upper.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (upper[i + 1] - 0xDC00);
      ++i;
    }
    chars.push_back(c);
  }
  return code_points_utf8(chars);
}

// Wayland counts as present when the session type says so, or otherwise whenever a Wayland display
// is named at all.
std::string wayland_flag() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::string_view(session) == "wayland") return "true";
  return std::getenv("WAYLAND_DISPLAY") != nullptr ? "true" : "false";
}

}  // namespace

std::string variable_key(std::string_view name) { return unicode_upper(trim_text(name)); }

// The key must already be in variable_key form; any other key, including a lower-case one, gives
// nullopt, which means not built in.
std::optional<std::optional<Json>> builtin_variable(SharedState& state, const std::string& key) {
  if (key == "!OS") return Json("linux");
  if (key == "!BROWSER") return Json("desktop-app");
  if (key == "!TARNLET_VERSION") return Json(std::string(kHostVersion));
  if (key == "!WAYLAND") return Json(wayland_flag());
  if (key == "!MACRONAME") return Json(state.run.lock()->name);
  // Seconds since the run began, as text with three decimals: 1.5 s reads "1.500".
  if (key == "!RUNTIME") {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", run_elapsed_seconds(state));
    return Json(std::string(text));
  }
  if (key == "!SCREEN_WIDTH" || key == "!SCREEN_HEIGHT") {
    auto display = primary_display(run_display_list());
    // The variable is built in but has no value here, so the outer optional is engaged and holds
    // an empty inner one.
    if (!display) return std::optional<std::optional<Json>>(std::in_place);
    const double size = key == "!SCREEN_WIDTH" ? display->width : display->height;
    // The size rounds to the nearest whole pixel and saturates into 64 bits.
    return Json(saturate_to_i64(std::round(size)));
  }
  return std::nullopt;
}

}  // namespace ostrel
