#include "runtime/search_echo.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ocr/text_pattern.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// A frame the window stopped drawing something in may reach the screen a
// little after it was drawn (and a screen-cast frame a little later still):
// a look that began less than this after such a frame may see the old one.
constexpr std::chrono::milliseconds kShownMargin{250};

// The centre of a match's rect.
std::pair<double, double> match_centre(const TextMatch& match) {
  const RectI64& r = match.rect;
  return std::pair(static_cast<double>(r.x) + static_cast<double>(r.width) / 2,
                   static_cast<double>(r.y) + static_cast<double>(r.height) / 2);
}

bool holds(const ShownText& shown, double x, double y) {
  return x >= shown.x && x < shown.x + shown.width && y >= shown.y && y < shown.y + shown.height;
}

// Runs of white space as one space.
std::string single_spaced(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

bool rows_hold_pattern(const std::vector<std::string>& rows, std::string_view pattern, bool case_sensitive) {
  const std::string wanted = single_spaced(pattern);
  if (wanted.empty()) return false;
  const std::u32string chars = text_chars(case_sensitive, "*" + wanted + "*");
  for (const std::string& row : rows) {
    if (wildcard_match(chars, text_chars(case_sensitive, single_spaced(row)))) return true;
  }
  return false;
}

bool log_holds_pattern(SharedState& state, std::string_view pattern, bool case_sensitive) {
  const std::string wanted = single_spaced(pattern);
  if (wanted.empty()) return false;
  const std::u32string chars = text_chars(case_sensitive, "*" + wanted + "*");
  auto entries = state.log_entries.lock();
  // Newest first: an echo is most often a line of the run that searches.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    // The Logs tab shows a row as its time, its kind and its message.
    const std::string row = it->time.substr(0, 8) + " " + it->kind + " " + it->text;
    if (wildcard_match(chars, text_chars(case_sensitive, single_spaced(row)))) return true;
  }
  return false;
}

bool shown_since(const ShownText& shown, MonotonicTime began) {
  return !shown.gone_at || *shown.gone_at + kShownMargin > began;
}

bool drop_search_echoes(SharedState& state, std::vector<TextMatch>& matches, const SearchLook& look) {
  if (matches.empty()) return false;
  const WindowEchoes echoes = state.window_echoes.copy();
  // Each area's text is read only when a match lies in it, and once.
  struct Area {
    const std::optional<ShownText>& shown;
    std::function<bool()> holds_pattern;
    std::optional<bool> echoes = std::nullopt;
  };
  Area areas[] = {
      {echoes.run_line, [&] { return rows_hold_pattern(echoes.run_line->rows, look.pattern, look.case_sensitive); }},
      {echoes.log_rows, [&] { return log_holds_pattern(state, look.pattern, look.case_sensitive); }},
  };
  const auto is_echo = [&](const TextMatch& match) {
    const auto [x, y] = match_centre(match);
    for (Area& area : areas) {
      if (!area.shown || !shown_since(*area.shown, look.began) || !holds(*area.shown, x, y)) continue;
      if (!area.echoes) area.echoes = area.holds_pattern();
      if (*area.echoes) return true;
    }
    return false;
  };
  return std::erase_if(matches, is_echo) > 0;
}

}  // namespace ostrel
