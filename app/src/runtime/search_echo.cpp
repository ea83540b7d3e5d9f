#include "runtime/search_echo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/capture_backend.h"
#include "ocr/read_text.h"
#include "ocr/text_wait.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Every echo row names the searched text right after the word "text" and a
// few marks: "for text 'Quokka'" (the wait's status and log lines),
// "text":"Quokka" (the arguments of "Executing: osr textSearch", on whichever
// row they wrap onto) and "findText('Quokka')" (a miss).
constexpr std::string_view kEchoWord = "text";
// Marks between that word and the text (quotes, a colon, a parenthesis), at
// most this many bytes (a curly quote is three), or none where recognition
// missed a thin quote.
constexpr size_t kMostMarkBytes = 12;

// Rows of text read around a match: this many of its heights above and
// below, so that recognition sees the row with its surroundings.
constexpr double kRowContext = 3.0;

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
  double centre_x() const { return x + width / 2; }
  double centre_y() const { return y + height / 2; }
  bool holds(double px, double py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

std::optional<double> number_of(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

std::optional<Box> box_of(const Json* rect) {
  if (rect == nullptr) return std::nullopt;
  auto x = number_of(*rect, "x"), y = number_of(*rect, "y");
  auto w = number_of(*rect, "width"), h = number_of(*rect, "height");
  if (!x || !y || !w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  return Box{*x, *y, *w, *h};
}

std::optional<Box> app_window(SharedState& state) {
  auto vars = state.variables.lock();
  auto it = vars->find("!APP_WINDOW");
  if (it == vars->end()) return std::nullopt;
  return box_of(&it->second);
}

Box line_box(const OcrLine& line) {
  double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
  for (const OcrWord& w : line.words) {
    left = std::min(left, w.x);
    top = std::min(top, w.y);
    right = std::max(right, w.x + w.width);
    bottom = std::max(bottom, w.y + w.height);
  }
  return line.words.empty() ? Box{} : Box{left, top, right - left, bottom - top};
}

// What the match's row says now, read again across the whole width of the
// window: recognition splits a row of the window into pieces wherever a gap
// is wide for the letters beside it (a quote mark next to a word), so the
// match alone says nothing of the row it stands in.
struct RowReading {
  bool failed = false;       // nothing could be read: the match is left alone
  bool match_still = false;  // the same match is found in the same place
  std::string text;          // the row's pieces, left to right
};

// Matches found again this close to where they were are the same.
constexpr double kSamePlace = 3.0;

RowReading read_row(const CaptureFrame& frame, const Box& window, const Box& match, const SearchEchoMemo& memo) {
  RowReading out;
  const double ox = frame.scale * frame.origin_x, oy = frame.scale * frame.origin_y;
  const double top = match.y - kRowContext * match.height, bottom = match.y + (kRowContext + 1) * match.height;
  const int64_t x0 = std::clamp<int64_t>(std::llround(window.x - ox), 0, frame.image.width);
  const int64_t x1 = std::clamp<int64_t>(std::llround(window.x + window.width - ox), 0, frame.image.width);
  const int64_t y0 = std::clamp<int64_t>(std::llround(top - oy), 0, frame.image.height);
  const int64_t y1 = std::clamp<int64_t>(std::llround(bottom - oy), 0, frame.image.height);
  out.failed = x0 >= x1 || y0 >= y1;
  if (out.failed) return out;
  auto lines =
      read_text(rgb_crop(frame.image, RectU32{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)}));
  out.failed = !lines;
  if (out.failed) return out;

  // The screen may have moved on since the search's own capture (a log line
  // added, the list scrolled): only a match seen again where it was counts.
  const Json again =
      match_ocr_answer(*lines, memo.pattern, memo.case_sensitive, std::llround(ox) + x0, std::llround(oy) + y0);
  for (const Json& m : again) {
    const std::optional<Box> b = box_of(json_member(m, "rect"));
    out.match_still =
        out.match_still || (b && std::abs(b->x - match.x) <= kSamePlace && std::abs(b->y - match.y) <= kSamePlace);
  }

  const double row_y = match.centre_y() - oy - y0;
  std::vector<std::pair<double, const std::string*>> pieces;
  for (const OcrLine& line : *lines) {
    const Box box = line_box(line);
    if (box.height > 0 && std::abs(box.centre_y() - row_y) <= std::max(box.height, match.height) / 2) {
      pieces.emplace_back(box.x, &line.text);
    }
  }
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [x, text] : pieces) out.text += (out.text.empty() ? "" : " ") + *text;
  return out;
}

// The text without white space, ASCII letters in lower case.
std::string folded(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return out;
}

// Anything but an ASCII letter: recognition reads a thin quote as a curly
// one, a mark, or even a digit.
bool is_mark(char c) { return !(c >= 'a' && c <= 'z'); }

}  // namespace

bool is_search_echo_row(std::string_view row, std::string_view searched) {
  const std::string text = folded(row);
  const std::string wanted = folded(searched);
  if (wanted.empty()) return false;
  for (size_t at = text.find(kEchoWord); at != std::string::npos; at = text.find(kEchoWord, at + 1)) {
    size_t next = at + kEchoWord.size();
    const size_t marks_end = std::min(text.size(), next + kMostMarkBytes);
    while (next < marks_end && is_mark(text[next])) ++next;
    if (text.compare(next, wanted.size(), wanted) == 0) return true;
  }
  return false;
}

bool drop_search_echoes(SharedState& state, Json& reply, SearchEchoMemo& memo) {
  if (!reply.is_object()) return false;
  auto found = reply.find("matches");
  if (found == reply.end() || !found->is_array() || found->empty()) return false;
  Json* matches = &*found;
  const std::optional<Box> window = app_window(state);
  if (!window) return false;

  std::optional<Result<CaptureFrame>> frame;  // captured once, for the first match to read around
  Json kept = Json::array();
  for (const Json& match : *matches) {
    const Json* rect = json_member(match, "rect");
    const std::optional<Box> box = box_of(rect);
    bool keep = true;
    if (box && window->holds(box->centre_x(), box->centre_y())) {
      if (std::find(memo.echo_rects.begin(), memo.echo_rects.end(), *rect) != memo.echo_rects.end()) {
        keep = false;
      } else {
        if (!frame) frame = capture_display_frame(std::nullopt);
        if (*frame) {
          const RowReading row = read_row(**frame, *window, *box, memo);
          const bool echo = !row.failed && row.match_still && is_search_echo_row(row.text, memo.pattern);
          if (echo) memo.echo_rects.push_back(*rect);
          // A match that moved on is left to the next pass, which sees the screen as it is now.
          keep = row.failed || (row.match_still && !echo);
        }
      }
    }
    if (keep) kept.push_back(match);
  }
  if (kept.size() == matches->size()) return false;
  *matches = std::move(kept);
  if (matches->empty()) reply["found"] = false;
  return true;
}

}  // namespace ostrel
