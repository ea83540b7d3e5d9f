/*
 * Builds the find prompt from a description and reads a model's free-text reply back into
 * coordinates or a JSON value. The prompt asks for coordinates on a 0-1000 scale or in pixels,
 * depending on the model name. parse_find_reply tries the labelled form on a lowercased copy, then
 * the first comma-joined pair. parse_model_json tries the whole reply without code fences before
 * it falls back to a bracket span.
 */
#include "ai/ai_find_reply.h"

#include "common/text.h"

namespace ostrel {
namespace {

constexpr std::string_view kScale1000Instruction =
    "Reply with ONLY the x,y coordinates of that element normalized to a 0-1000 scale, where 0,0 is the top-left "
    "and 1000,1000 the bottom-right of the image, in the format x,y — no words, no units, no explanation.";
constexpr std::string_view kPixelInstruction =
    "Reply with ONLY the x,y pixel coordinates of that element in the image, in the format x,y — no words, no "
    "units, no explanation.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view skip_label_separators(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == ':' || s.front() == '=')) s.remove_prefix(1);
  return s;
}

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Only the first 'x' in the text is tried. In "exact x: 5, y: 6" the first 'x' is inside "exact",
// so this fails and comma_pair takes over. Trace of "x: 512, y: 384": after 'x' the ": " is
// skipped and 512 is read, then ", " is skipped, 'y' matches and 384 is read.
std::optional<CoordinatePair> labelled_pair(std::string_view lower) {
  const size_t x = lower.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto first = parse_small_uint(skip_label_separators(lower.substr(x + 1)));
  // Some text must follow the x number, because the 'y' label has to come after it.
  if (!first || first->second.empty()) return std::nullopt;
  std::string_view rest = first->second;
  while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ')) rest.remove_prefix(1);
  if (rest.empty() || rest.front() != 'y') return std::nullopt;
  auto second = parse_small_uint(skip_label_separators(rest.substr(1)));
  if (!second) return std::nullopt;
  return CoordinatePair{first->first, second->first};
}

// The scan runs left to right, so the first number followed by a comma and a second number wins.
// In "step 2 at (512, 384)" the 2 is passed over because no comma follows it, and 512,384 is
// returned.
std::optional<CoordinatePair> comma_pair(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (!is_digit(text[at])) {
      ++at;
      continue;
    }
    auto first = parse_small_uint(text.substr(at));
    // A run of six or more digits is no number here, and the scan moves on by one character.
    if (!first) {
      ++at;
      continue;
    }
    std::string_view rest = skip_space(first->second);
    if (!rest.empty() && rest.front() == ',') {
      if (auto second = parse_small_uint(skip_space(rest.substr(1)))) return CoordinatePair{first->first, second->first};
    }
    // Jumps past the number just read, so its digits are not read again as a shorter number.
    at = text.size() - first->second.size();
  }
  return std::nullopt;
}

}  // namespace

bool model_uses_1000_scale(std::string_view model) {
  const std::string lower = ascii_lower(model);
  // This is a substring match on the lowercased name, so a prefixed or versioned name that
  // contains either word counts.
  return lower.find("gemini") != std::string::npos || lower.find("qwen3") != std::string::npos;
}

std::string build_find_prompt(std::string_view description, std::string_view model, const ImageScale& sent) {
  return std::string(description) + ". Analyze the provided image (" + std::to_string(sent.width) + " x " +
         std::to_string(sent.height) + " pixels). " +
         std::string(model_uses_1000_scale(model) ? kScale1000Instruction : kPixelInstruction);
}

std::optional<std::pair<double, std::string_view>> parse_small_uint(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  // Values stay at most 99999; an empty run gives nothing.
  if (n == 0 || n > 5) return std::nullopt;
  double value = 0;
  // Digits are summed into a double because CoordinatePair holds doubles; five digits fit exactly.
  for (size_t i = 0; i < n; ++i) value = value * 10 + (text[i] - '0');
  return std::make_pair(value, text.substr(n));
}

std::optional<CoordinatePair> parse_find_reply(std::string_view reply) {
  std::string text;
  text.reserve(reply.size());
  // Each "|||" is replaced by a single space before either reader sees the text; every other
  // character is copied as it is.
  for (size_t i = 0; i < reply.size();) {
    if (reply.substr(i, 3) == "|||") {
      text += ' ';
      i += 3;
    } else {
      text += reply[i++];
    }
  }
  // The labelled form reads a lowercased copy, so "X: 5, Y: 6" matches. The comma form reads the
  // text as given, where case plays no part.
  if (auto pair = labelled_pair(ascii_lower(text))) return pair;
  return comma_pair(text);
}

std::string json_error_text(const Error& error) {
  const ReadFault* fault = error.read_fault.get();
  // An error without a read fault is returned as its plain text.
  if (fault == nullptr) return error.text();
  return fault->reason + " at line " + std::to_string(fault->line) + " column " + std::to_string(fault->column);
}

Result<Json> parse_model_json(std::string_view reply) {
  std::string_view text = trim_text(reply);
  // "```json" is tested first because "```" is its prefix. Only an opening fence at the start and
  // a closing fence at the very end are removed.
  if (text.starts_with("```json")) {
    text.remove_prefix(7);
  } else if (text.starts_with("```")) {
    text.remove_prefix(3);
  }
  if (text.ends_with("```")) text.remove_suffix(3);
  text = trim_text(text);

  auto whole = parse_json(text);
  if (whole) return std::move(whole).value();
  // This is the fallback for prose around the value: in "Sure: {"a": 1} hope this helps" the span
  // runs from '{' to '}'. Brackets of either kind count, so the span need not balance, and then
  // its parse fails.
  const size_t open = text.find_first_of("[{");
  const size_t close = text.find_last_of("]}");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    // With no usable span the whole-text parse's error is reported; otherwise the span parse's
    // error is.
    return Error::bad_json(json_error_text(whole.error())).because(whole.error());
  }
  auto span = parse_json(text.substr(open, close - open + 1));
  if (span) return std::move(span).value();
  return Error::bad_json(json_error_text(span.error())).because(span.error());
}

}  // namespace ostrel
