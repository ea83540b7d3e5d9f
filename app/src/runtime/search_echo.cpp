#include "runtime/search_echo.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "backend/x11_window_frame.h"
#include "ocr/text_pattern.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// A frame the window stopped drawing something in may reach the screen a
// little after it was drawn (and a screen-cast frame a little later still):
// a look that began less than this after such a frame may see the old one.
constexpr std::chrono::milliseconds kShownMargin{250};

// What the window no longer draws is kept this long, for looks whose
// recognition is slow, and at most this many areas of it (a log that
// scrolls on every frame), the oldest forgotten first.
constexpr std::chrono::seconds kGoneKept{10};
constexpr size_t kMaxGoneAreas = 1000;

// The centre of a match's rect.
std::pair<double, double> match_centre(const TextMatch& match) {
  const RectI64& r = match.rect;
  return std::pair(static_cast<double>(r.x) + static_cast<double>(r.width) / 2,
                   static_cast<double>(r.y) + static_cast<double>(r.height) / 2);
}

bool holds(const ShownText& shown, double x, double y) {
  return x >= shown.x && x < shown.x + shown.width && y >= shown.y && y < shown.y + shown.height;
}

bool rect_holds(const RectI32& rect, double x, double y) {
  const double left = rect.x, top = rect.y;
  return x >= left && x < left + rect.width && y >= top && y < top + rect.height;
}

bool drawn_alike(const ShownText& a, const ShownText& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.rows == b.rows;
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

bool shown_since(const ShownText& shown, MonotonicTime began) {
  return !shown.gone_at || *shown.gone_at + kShownMargin > began;
}

bool window_shows_at(const WindowStacking& stacking, double x, double y) {
  if (!stacking.viewable || !rect_holds(stacking.top_level, x, y)) return false;
  return std::none_of(stacking.above.begin(), stacking.above.end(),
                      [&](const RectI32& cover) { return rect_holds(cover, x, y); });
}

void record_window_echoes(WindowEchoes& echoes, std::vector<ShownText> drawn, MonotonicTime now) {
  std::vector<bool> kept(drawn.size(), false);
  for (ShownText& area : echoes.areas) {
    if (area.gone_at) continue;
    bool again = false;
    for (size_t i = 0; i < drawn.size() && !again; ++i) {
      if (!kept[i] && drawn_alike(area, drawn[i])) again = kept[i] = true;
    }
    if (!again) area.gone_at = now;
  }
  for (size_t i = 0; i < drawn.size(); ++i) {
    if (kept[i]) continue;
    drawn[i].gone_at.reset();
    echoes.areas.push_back(std::move(drawn[i]));
  }

  std::erase_if(echoes.areas, [&](const ShownText& area) { return area.gone_at && *area.gone_at + kGoneKept < now; });
  std::vector<MonotonicTime> gone;
  for (const ShownText& area : echoes.areas) {
    if (area.gone_at) gone.push_back(*area.gone_at);
  }
  if (gone.size() > kMaxGoneAreas) {
    // The oldest go (with those gone on the same frame as the last of them).
    const auto cut = gone.begin() + static_cast<std::ptrdiff_t>(gone.size() - kMaxGoneAreas - 1);
    std::nth_element(gone.begin(), cut, gone.end());
    std::erase_if(echoes.areas, [&](const ShownText& area) { return area.gone_at && *area.gone_at <= *cut; });
  }
}

bool drop_search_echoes(SharedState& state, std::vector<TextMatch>& matches, const SearchLook& look) {
  if (matches.empty()) return false;
  // The matches that lie on rows holding the searched text, found under the
  // lock; each area's rows are read only when a match lies in it, and once.
  std::vector<bool> on_echo(matches.size(), false);
  uint32_t window = 0;
  {
    auto echoes = state.window_echoes.lock();
    window = echoes->x11_window;
    std::vector<std::optional<bool>> echoing(echoes->areas.size());
    for (size_t m = 0; m < matches.size(); ++m) {
      const auto [x, y] = match_centre(matches[m]);
      for (size_t a = 0; a < echoes->areas.size() && !on_echo[m]; ++a) {
        const ShownText& area = echoes->areas[a];
        if (!shown_since(area, look.began) || !holds(area, x, y)) continue;
        if (!echoing[a]) echoing[a] = rows_hold_pattern(area.rows, look.pattern, look.case_sensitive);
        on_echo[m] = *echoing[a];
      }
    }
  }
  if (std::none_of(on_echo.begin(), on_echo.end(), [](bool b) { return b; })) return false;

  // Another window may cover those rows, or the window is minimised: then
  // what the look found there is not the window's. Asked once per look.
  const std::optional<WindowStacking> stacking = x11_window_stacking(window, kStackingLimit);
  std::vector<TextMatch> kept;
  for (size_t m = 0; m < matches.size(); ++m) {
    const auto [x, y] = match_centre(matches[m]);
    if (on_echo[m] && (!stacking || window_shows_at(*stacking, x, y))) continue;
    kept.push_back(std::move(matches[m]));
  }
  const bool dropped = kept.size() < matches.size();
  matches = std::move(kept);
  return dropped;
}

}  // namespace ostrel
