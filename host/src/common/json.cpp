#include "common/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace ostrel {
namespace {

// Finds the first place where arrays and objects reach the nesting limit, as
// (line, column), or nothing. Strings are skipped so brackets inside them do
// not count.
std::optional<std::pair<size_t, size_t>> find_deep_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t line = 1;
  size_t column = 0;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth >= kJsonNestingLimit) return std::make_pair(line, column);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the
// rest names the place and the reason.
std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Text that is not UTF-8 is written with U+FFFD in place of each bad sequence.
  std::string repaired;
  std::string_view s = text;
  if (!is_valid_utf8(text)) {
    repaired = to_utf8_lossy(text);
    s = repaired;
  }
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte sequences were made well-formed by the caller.
    out.push_back(static_cast<char>(c));
    ++i;
  }
  out.push_back('"');
}

void write_json(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_json_double(v.get<double>());
      break;
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        write_json(out, item, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent > 0) newline(level + 1);
        append_escaped(out, key);
        out += indent > 0 ? ": " : ":";
        write_json(out, item, indent, level + 1);
      }
      if (indent > 0) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xef\xbb\xbf") {
    // The reader would skip a byte order mark silently; a body must not have one.
    return Error{"syntax error while parsing value - invalid literal at line 1, column 1"};
  }
  if (auto deep = find_deep_nesting(text)) {
    return Error{"recursion limit exceeded at line " + std::to_string(deep->first) + ", column " +
                 std::to_string(deep->second)};
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error{reader_message(e)};
  }
}

std::string to_compact_json(const Json& value) {
  std::string out;
  out.reserve(128);
  write_json(out, value, 0, 0);
  return out;
}

std::string to_pretty_json(const Json& value) {
  std::string out;
  out.reserve(128);
  write_json(out, value, 2, 0);
  return out;
}

std::string format_json_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  auto exp_text = sci.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;  // power of ten of the last digit
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

int64_t saturate_to_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

std::optional<double> json_to_double(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  double d = value.get<double>();
  return std::isnan(d) ? 0.0 : d;
}

std::optional<int64_t> json_to_i64_truncated(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) return saturate_to_i64(std::trunc(value.get<double>()));
  return std::nullopt;
}

std::optional<int64_t> json_to_i64_rounded(const Json& value) {
  if (value.is_number_float()) return saturate_to_i64(std::round(value.get<double>()));
  return json_to_i64_truncated(value);
}

std::optional<uint64_t> json_to_u64_truncated(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> json_to_whole_i64(const Json& value) {
  if (value.is_number_float()) return std::nullopt;
  return json_to_i64_truncated(value);
}

}  // namespace ostrel
