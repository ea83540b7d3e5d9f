#include "runtime/search_echo.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "backend/capture_backend.h"
#include "common/numbers.h"
#include "ocr/read_text.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// What every echo holds, without white space, in lower case: "… for text '…'"
// (status and log lines), "osr textSearch {…}", "osr.ocr.findText('…')".
constexpr std::array<std::string_view, 3> kEchoMarks = {"fortext", "textsearch", "findtext"};

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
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

// The recognised line under the match's centre, read again with the whole
// width of the window around it: a one-word match says nothing of its line.
std::optional<std::string> line_around(const CaptureFrame& frame, const Box& window, const Box& match) {
  const double ox = frame.scale * frame.origin_x, oy = frame.scale * frame.origin_y;
  const double top = match.y - match.height / 2, bottom = match.y + match.height * 1.5;
  const int64_t x0 = std::clamp<int64_t>(std::llround(window.x - ox), 0, frame.image.width);
  const int64_t x1 = std::clamp<int64_t>(std::llround(window.x + window.width - ox), 0, frame.image.width);
  const int64_t y0 = std::clamp<int64_t>(std::llround(top - oy), 0, frame.image.height);
  const int64_t y1 = std::clamp<int64_t>(std::llround(bottom - oy), 0, frame.image.height);
  if (x0 >= x1 || y0 >= y1) return std::nullopt;
  auto lines = read_text(rgb_crop(frame.image, RectU32{uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)}));
  if (!lines) return std::nullopt;
  const double cx = match.x + match.width / 2 - ox - x0, cy = match.y + match.height / 2 - oy - y0;
  for (const OcrLine& line : *lines) {
    for (const OcrWord& word : line.words) {
      if (Box{word.x, word.y, word.width, word.height}.holds(cx, cy)) return line.text;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_search_echo_line(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') continue;
    folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  return std::any_of(kEchoMarks.begin(), kEchoMarks.end(),
                     [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
}

bool drop_search_echoes(SharedState& state, Json& reply) {
  if (!reply.is_object()) return false;
  auto found = reply.find("matches");
  if (found == reply.end() || !found->is_array() || found->empty()) return false;
  Json* matches = &*found;
  const std::optional<Box> window = app_window(state);
  if (!window) return false;

  std::optional<Result<CaptureFrame>> frame;  // captured once, for the first match that needs its line
  Json kept = Json::array();
  for (const Json& match : *matches) {
    const std::optional<Box> box = box_of(json_member(match, "rect"));
    const bool inside = box && window->holds(box->x + box->width / 2, box->y + box->height / 2);
    bool echo = false;
    if (inside) {
      const std::string text = json_string_or(match, "text");
      echo = is_search_echo_line(text);
      // A phrase match is its whole line already; a word needs its line.
      if (!echo && text.find(' ') == std::string::npos) {
        if (!frame) frame = capture_display_frame(std::nullopt);
        if (*frame) {
          auto line = line_around(**frame, *window, *box);
          echo = line && is_search_echo_line(*line);
        }
      }
    }
    if (!echo) kept.push_back(match);
  }
  if (kept.size() == matches->size()) return false;
  *matches = std::move(kept);
  if (matches->empty()) reply["found"] = false;
  return true;
}

}  // namespace ostrel
