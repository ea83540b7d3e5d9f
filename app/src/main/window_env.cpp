#include "main/window_env.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/text.h"

namespace ostrel {
namespace {

std::optional<double> parse_number(std::string_view piece) {
  // from_chars takes no "+", which a number may carry.
  if (piece.starts_with('+')) {
    piece.remove_prefix(1);
    if (piece.starts_with('+') || piece.starts_with('-')) return std::nullopt;
  }
  double value = 0.0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  // An infinite or NaN position cannot place a window.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<WindowPosition> parse_window_position(std::string_view text) {
  std::vector<double> numbers;
  size_t start = 0;
  while (numbers.size() < 2) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (auto n = parse_number(trim_text(piece))) numbers.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() < 2) return std::nullopt;
  return WindowPosition{numbers[0], numbers[1]};
}

bool is_minimized_request(std::string_view text) { return ascii_lower(trim_text(text)) == "minimized"; }

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace ostrel
