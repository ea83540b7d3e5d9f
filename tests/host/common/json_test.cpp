#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json_reader.h"
#include "common/numbers.h"

namespace ostrel {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, NestingLimitAccepts127AndRefuses128) {
  EXPECT_TRUE(parse_json(nested(127)).ok());
  EXPECT_FALSE(parse_json(nested(128)).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(500, '[') + "\"]").ok());
  // Callers tell text too deep to read from text that is not JSON by the
  // error's kind; the words stay the reader's.
  for (const auto& deep : {parse_json(nested(128)), parse_json_message("{\"a\":" + nested(127) + "}")}) {
    ASSERT_FALSE(deep.ok());
    EXPECT_TRUE(deep.error().is(ErrorKind::too_deep));
    EXPECT_TRUE(deep.error().text().starts_with("recursion limit exceeded at line 1, column ")) << deep.error().text();
  }
  EXPECT_FALSE(parse_json("[" + nested(100)).error().is(ErrorKind::too_deep));
}

TEST(JsonParse, WhiteSpaceAroundIsAcceptedAnythingElseIsNot) {
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":1} \n").ok());
  struct Case {
    const char* text;
  } bad[] = {{""}, {"{\"a\":1} x"}, {"\xef\xbb\xbf{}"}, {"[\"\xff\"]"}, {"1e400"}, {"{\"a\":}"}, {"[\"\\ud800\"]"}};
  for (const auto& c : bad) EXPECT_FALSE(parse_json(c.text).ok()) << c.text;
}

// Random JSON text with the tricky corners of numbers, strings and nesting.
class RandomJson {
 public:
  explicit RandomJson(uint32_t seed) : rng_(seed) {}

  std::string text() {
    std::string out;
    blank(out);
    value(out, 0);
    blank(out);
    if (pick(3) == 0) mutate(out);
    return out;
  }

 private:
  size_t pick(size_t n) { return rng_() % n; }

  void blank(std::string& out) {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    out += kBlanks[pick(std::size(kBlanks))];
  }

  void number(std::string& out) {
    static const char* kNumbers[] = {
        "0", "-0", "-0.0", "0e0", "1E+2", "1e-2", "0.1", "1e308", "1.7976931348623157e308",
        "1.7976931348623159e308", "4.9e-324", "2.4703282292062327e-324", "1e-400", "1E400",
        "18446744073709551615", "18446744073709551616", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "123456789012345678901234567890", "01", "1.", "-",
        "2.5e", ".5", "+1", "1e+", "-01",
    };
    if (pick(3) == 0) {
      out += kNumbers[pick(std::size(kNumbers))];
      return;
    }
    if (pick(2)) out += '-';
    out += static_cast<char>('1' + pick(9));
    for (size_t n = pick(22); n > 0; --n) out += static_cast<char>('0' + pick(10));
    if (pick(2)) {
      out += '.';
      for (size_t n = 1 + pick(20); n > 0; --n) out += static_cast<char>('0' + pick(10));
    }
    if (pick(2)) {
      out += pick(2) ? 'e' : 'E';
      if (pick(2)) out += pick(2) ? '-' : '+';
      out += std::to_string(pick(330));
    }
  }

  void string(std::string& out) {
    static const char* kPieces[] = {
        "a", "Zq", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0000", "\\u001f", "\\u00e9",
        "\\u20AC", "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\ud800\\u0041", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\x01", "\x7f", "\xff", "\xc3", "\xed\xa0\x80", "\\x", "\\u12", "[{,:}]", " ",
    };
    out += '"';
    const size_t pieces = pick(8) == 0 ? 100 + pick(200) : pick(6);
    for (size_t i = 0; i < pieces; ++i) {
      // Mostly harmless pieces, so that a good share of texts stays valid.
      out += pick(12) == 0 ? kPieces[pick(std::size(kPieces))] : kPieces[pick(2) ? 0 : 1 + pick(18)];
    }
    out += '"';
  }

  void value(std::string& out, int depth) {
    switch (depth > 5 ? pick(4) : pick(7)) {
      case 0: out += pick(3) == 0 ? "null" : pick(2) ? "true" : "false"; break;
      case 1: number(out); break;
      case 2:
      case 3: string(out); break;
      case 4: {
        out += '[';
        for (size_t n = pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          blank(out);
          value(out, depth + 1);
          blank(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (size_t n = pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          blank(out);
          if (pick(3) == 0) {
            out += pick(2) ? "\"a\"" : "\"b\"";  // repeated keys
          } else {
            string(out);
          }
          blank(out);
          out += ':';
          value(out, depth + 1);
        }
        out += '}';
      }
    }
  }

  void mutate(std::string& out) {
    if (out.empty()) return;
    const size_t at = pick(out.size());
    switch (pick(3)) {
      case 0: out[at] = static_cast<char>(rng_()); break;
      case 1: out.insert(at, 1, "{}[],:\"\\0e-"[pick(11)]); break;
      default: out.erase(at, 1);
    }
  }

  std::mt19937 rng_;
};

// The kind of every value in document order; readers tell unsigned from
// signed integers by it. Zero is one kind, however it is written.
std::string kinds(const Json& v) {
  auto type = v.type();
  if (type == Json::value_t::number_integer && v.get<int64_t>() == 0) type = Json::value_t::number_unsigned;
  std::string out(1, static_cast<char>('a' + static_cast<int>(type)));
  if (v.is_structured()) {
    for (const auto& item : v) out += kinds(item);
  }
  return out;
}

// The fast reader under parse_json must agree with the reference reader on
// every text: the same values, the same refusals with the same words. The
// message reader must agree with parse_json wherever that reads the text.
TEST(JsonParse, ReadsRandomTextsLikeTheReferenceReader) {
  RandomJson random(20250611);
  // Objects count toward the nesting limit as arrays do.
  EXPECT_FALSE(parse_json("{\"a\":" + nested(127) + "}").ok());
  std::vector<std::string> texts = {
      "{\"a\":" + nested(126) + "}",
      "[" + std::string(3000, ' ') + "\"" + std::string(5000, 'x') + "\\u00e9\"]",
  };
  for (int i = 0; i < 20000; ++i) texts.push_back(random.text());
  int valid = 0;
  for (const auto& text : texts) {
    auto ours = parse_json(text);
    std::optional<Json> reference;
    std::string refusal;
    try {
      reference = Json::parse(text);
    } catch (const Json::exception& e) {
      refusal = e.what();
    }
    ASSERT_EQ(ours.ok(), reference.has_value()) << text << "\n" << (ours.ok() ? refusal : ours.error().text());
    if (reference) {
      ++valid;
      EXPECT_EQ(to_compact_json(*ours), to_compact_json(*reference)) << text;
      EXPECT_EQ(kinds(*ours), kinds(*reference)) << text;
      auto message = parse_json_message(text);
      ASSERT_TRUE(message.ok()) << text;
      EXPECT_EQ(to_compact_json(*message), to_compact_json(*reference)) << text;
    } else {
      EXPECT_TRUE(refusal.ends_with("] " + ours.error().text())) << text << "\n" << refusal << "\n" << ours.error().text();
    }
  }
  // Both sides of the comparison were exercised.
  EXPECT_GT(valid, 2000);
  EXPECT_LT(valid, 18000);
}

bool only_white_space(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// After the value only white space may follow: a NUL byte too ends nothing.
TEST(JsonParse, TrailingBytesOtherThanWhiteSpaceAreRefused) {
  const std::string values[] = {R"({"id":1,"method":"get_version","params":{}})", "1", "-0.5e3", "\"s\"", "[]", "null"};
  std::vector<std::string> suffixes = {std::string("\0x", 2), std::string(" \0", 2), std::string("\0 ", 2),
                                       std::string("\0{}", 3), " \r\n\t", " x", "\n\n"};
  for (int byte = 0; byte < 256; ++byte) suffixes.emplace_back(1, static_cast<char>(byte));
  for (const std::string& value : values) {
    for (const std::string& suffix : suffixes) {
      const std::string text = value + suffix;
      // A digit goes on a number.
      const bool digit_on_number =
          (value == "1" || value == "-0.5e3") && suffix.size() == 1 && suffix[0] >= '0' && suffix[0] <= '9';
      const bool readable = only_white_space(suffix) || digit_on_number;
      const std::string shown = testing::PrintToString(text);
      EXPECT_EQ(parse_json(text).ok(), readable) << shown;
      EXPECT_EQ(parse_json_message(text).ok(), readable) << shown;
      EXPECT_EQ(parse_json_message(text, kScriptJsonNestingLimit).ok(), readable) << shown;
      EXPECT_EQ(json_readers::read_carefully(text, false, kJsonNestingLimit).ok(), readable) << shown;
    }
    for (const std::string& before : {std::string("\0", 1), std::string(" \0", 2), std::string("\0 ", 2)}) {
      EXPECT_FALSE(parse_json(before + value).ok()) << testing::PrintToString(before + value);
    }
  }
  auto refused = parse_json(std::string("{\n \"a\": 1}  \0", 13));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("line 2, column 11"), std::string::npos) << refused.error().text();
}

// The quick reader takes only what the careful one takes, and reads it alike;
// whatever follows a text, readable or not, only white space keeps it readable.
TEST(JsonParse, QuickAndCarefulReadersAgreeWithTrailingBytes) {
  RandomJson random(20251215);
  std::mt19937 rng(7);
  static const char kTrailing[] = {' ', '\t', '\r', '\n', '\0', 'x', '\x01', '\xff'};
  int quick_takes = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string base = random.text();
    std::string suffix;
    for (size_t n = rng() % 4; n > 0; --n) suffix += kTrailing[rng() % std::size(kTrailing)];
    const std::string text = base + suffix;
    const std::string shown = testing::PrintToString(text);
    for (const bool message : {false, true}) {
      const auto careful = json_readers::read_carefully(text, message, kJsonNestingLimit);
      const auto quick = json_readers::read_quickly(text, kJsonNestingLimit);
      const auto whole = message ? parse_json_message(text) : parse_json(text);
      const bool base_readable = message ? parse_json_message(base).ok() : parse_json(base).ok();
      EXPECT_EQ(careful.ok(), base_readable && only_white_space(suffix)) << shown;
      ASSERT_EQ(whole.ok(), careful.ok()) << shown;
      if (careful) {
        EXPECT_EQ(to_compact_json(*whole), to_compact_json(*careful)) << shown;
      }
      if (quick) {
        ++quick_takes;
        ASSERT_TRUE(careful.ok()) << shown;
        EXPECT_EQ(to_compact_json(*quick), to_compact_json(*careful)) << shown;
        EXPECT_EQ(kinds(*quick), kinds(*careful)) << shown;
      }
    }
  }
  EXPECT_GT(quick_takes, 2000);
}

// One reader kept across messages of every size: its room grows for a big
// text (where big strings are written to room of its own making) and serves
// smaller ones after, read where they lie or from its own copy.
TEST(JsonMessage, AKeptReaderReadsBigAndSmallTextsInTurn) {
  JsonMessageReader reader;
  std::string piece = "ab\\u00e9\\n\\\"";  // a, b, é, newline, quote
  const std::string decoded_piece = "ab\xc3\xa9\n\"";
  for (const size_t pieces : {size_t{1} << 20, size_t{4}, size_t{3} << 20, size_t{1} << 10}) {
    std::string text = "{\"text\":\"", decoded;
    text.reserve(pieces * piece.size() + 32);
    for (size_t i = 0; i < pieces; ++i) text += piece;
    decoded.reserve(pieces * decoded_piece.size());
    for (size_t i = 0; i < pieces; ++i) decoded += decoded_piece;
    text += "\",\"n\":[1,2]}";
    const size_t size = text.size();
    text.append(kJsonReadPadding, ' ');
    for (const bool in_place : {true, false}) {
      const auto read = in_place ? reader.read_padded(std::string_view(text.data(), size))
                                 : reader.read(std::string_view(text.data(), size));
      ASSERT_TRUE(read) << pieces << (in_place ? " in place" : " copied");
      EXPECT_TRUE((*read)["text"] == decoded) << pieces;
      EXPECT_EQ((*read)["n"], Json({1, 2}));
    }
  }
}

// What browsers send and the strict reader refuses: JSON.stringify writes a
// string's lone surrogates as escapes, and a number may lie beyond a double.
TEST(JsonMessage, ReadsHugeNumbersAsInfiniteAndLoneSurrogatesAsReplacement) {
  const double inf = std::numeric_limits<double>::infinity();
  auto numbers = parse_json_message("[1, 1e309, 2.5, -1e400, 18446744073709551615, 1E+99999999999999999999999, " +
                                    std::string(400, '9') + ", 1e-400, -7]");
  ASSERT_TRUE(numbers.ok()) << numbers.error().text();
  EXPECT_EQ(to_compact_json(*numbers), "[1,null,2.5,null,18446744073709551615,null,null,0.0,-7]");
  EXPECT_EQ(numbers->at(1).get<double>(), inf);
  EXPECT_EQ(numbers->at(3).get<double>(), -inf);
  EXPECT_EQ(numbers->at(5).get<double>(), inf);
  EXPECT_EQ(numbers->at(6).get<double>(), inf);
  EXPECT_EQ(json_to_double(numbers->at(1)), inf);

  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    const char* text;
    std::string value;
  } strings[] = {
      {R"("\ud800")", fffd},
      {R"("x\udfffy")", "x" + fffd + "y"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud800\udc00")", "\xf0\x90\x80\x80"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\ud83d\ude00\udbff")", "\xf0\x9f\x98\x80" + fffd},
  };
  for (const auto& c : strings) {
    auto r = parse_json_message(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->get<std::string>(), c.value) << c.text;
  }
  auto keyed = parse_json_message(R"({"\udc00": [1e309], "b": "\ud800"})");
  ASSERT_TRUE(keyed.ok()) << keyed.error().text();
  EXPECT_EQ(to_compact_json(*keyed), "{\"b\":\"" + fffd + "\",\"" + fffd + "\":[null]}");

  // Everything else is read as strictly as ever.
  for (const char* bad : {R"(["\ud800",])", "[1e309 x]", "\xef\xbb\xbf[1e309]", "[\"\\ud800\xff\"]", "{\"a\":-}"}) {
    auto r = parse_json_message(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().text().find("column"), std::string::npos) << r.error().text();
  }
  EXPECT_FALSE(parse_json_message(nested(128)).ok());
  EXPECT_TRUE(parse_json_message(nested(127)).ok());
}

TEST(JsonParse, ErrorNamesLineAndColumn) {
  auto r = parse_json("{\n\"a\": 1} x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("line 2"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("column"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
}

TEST(JsonWrite, CompactAndPrettyListKeysSorted) {
  Json v = parse_json(R"({"z": 1, "a": {}, "m": [1, "x", [], {"b": null, "a": true}]})").value();
  EXPECT_EQ(to_compact_json(v), R"({"a":{},"m":[1,"x",[],{"a":true,"b":null}],"z":1})");
  EXPECT_EQ(to_pretty_json(Json{{"z", 1}, {"a", Json::object()}}), "{\n  \"a\": {},\n  \"z\": 1\n}");
  EXPECT_EQ(to_pretty_json(Json::parse(R"({"k":[1,{"x":2}]})")),
            "{\n  \"k\": [\n    1,\n    {\n      \"x\": 2\n    }\n  ]\n}");
}

TEST(JsonWrite, StringsAreEscapedAndInvalidUtf8IsReplaced) {
  EXPECT_EQ(to_compact_json(Json("a\"b\\c\n\t\x01/\x7f")), "\"a\\\"b\\\\c\\n\\t\\u0001/\x7f\"");
  EXPECT_EQ(to_compact_json(Json("é€😀")), "\"é€😀\"");
  EXPECT_EQ(to_compact_json(Json(std::string("a\xff" "b\xc3"))), "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"");
}

// Long strings are written eight bytes at a time where nothing needs an
// escape; every byte must come out as the library's own writer puts it,
// wherever it sits.
TEST(JsonWrite, LongStringsAreWrittenLikeShortOnes) {
  std::mt19937 rng(9);
  const char* pieces[] = {"abcdefgh", "x", "\"", "\\", "\n", "\x01", "\x1f", "\x7f", "/", "\xc3\xa9", "\xf0\x9f\x98\x80", " "};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (size_t n = rng() % 40; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    EXPECT_EQ(to_compact_json(Json(text)), Json(text).dump()) << text;
  }
  const std::string a(100, 'a');
  EXPECT_EQ(to_compact_json(Json(a + "\xff" + a + "\xe2\x82")), "\"" + a + "\xef\xbf\xbd" + a + "\xef\xbf\xbd\"");
}

// The piece-wise form joins to the compact text; long strings that need no
// escape are referred to, not copied.
TEST(JsonWrite, CompactPiecesJoinToTheCompactText) {
  const std::string big(100000, 'A');
  std::string escaped = big;
  escaped[50000] = '\n';
  std::string broken = big;
  broken[70000] = '\xff';
  const Json value{{"a", big}, {"b", {1, escaped, broken, "short", big + "\xc3\xa9"}}, {"c", Json::object()}};
  const CompactJson text(value);
  std::string joined;
  bool referred = false;
  for (auto piece : text.pieces()) {
    joined += piece;
    referred = referred || piece.data() == value["a"].get_ref<const std::string&>().data();
  }
  EXPECT_TRUE(joined == to_compact_json(value));
  EXPECT_EQ(text.size(), joined.size());
  EXPECT_TRUE(referred);
}

// The start of the compact text, written without the rest: at every length,
// escapes, multi-byte characters and broken UTF-8 cut where the whole text
// would be cut, in strings, keys and nested values alike.
TEST(JsonWrite, CompactStartIsTheStartOfTheCompactText) {
  const std::string tail = "a\"b\n\x01\xc3\xa9\xf0\x9f\x98\x80\xff\xe2\x82x";
  const Json value{{"k\xf0\x9f\x98\x80\"" + tail, {1, 2.5, nullptr, true, tail + tail}},
                   {"n", {{"deep", {tail, Json::object(), Json::array()}}}},
                   {"s", tail}};
  const std::string whole = to_compact_json(value);
  for (size_t n = 0; n <= whole.size() + 2; ++n) {
    EXPECT_EQ(compact_json_start(value, n), whole.substr(0, n)) << n;
  }
  const Json big{{"text", std::string(8 << 20, 'x') + "\n"}, {"z", 1}};
  EXPECT_EQ(compact_json_start(big, 20), R"({"text":"xxxxxxxxxxx)");
}

TEST(JsonWrite, NumbersMatchTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},       {1.0, "1.0"},           {0.5, "0.5"},
      {0.97, "0.97"},        {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1.5e17, "1.5e17"},   {0.0001, "0.0001"},     {0.00001, "0.00001"},
      {0.000001, "1e-6"},    {1.25e-7, "1.25e-7"}, {-2.5, "-2.5"},         {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_json_double(c.value), c.text) << c.value;
  EXPECT_EQ(to_compact_json(Json{{"i", -3}, {"u", 18446744073709551615ull}, {"f", 2.0}}),
            R"({"f":2.0,"i":-3,"u":18446744073709551615})");
}

TEST(JsonNumbers, LenientReaders) {
  auto j = [](const char* t) { return Json::parse(t); };
  EXPECT_EQ(json_to_i64_truncated(j("2.9")), 2);
  EXPECT_EQ(json_to_i64_truncated(j("-2.9")), -2);
  EXPECT_EQ(json_to_i64_truncated(j("1e30")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(json_to_i64_truncated(j("-1e30")), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(json_to_i64_truncated(j("18446744073709551615")), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(json_to_i64_truncated(j("\"3\"")), std::nullopt);
  EXPECT_EQ(json_to_i64_rounded(j("2.5")), 3);
  EXPECT_EQ(json_to_i64_rounded(j("-2.5")), -3);
  EXPECT_EQ(json_to_u64_truncated(j("-4")), 0u);
  EXPECT_EQ(json_to_whole_i64(j("4.0")), std::nullopt);
  EXPECT_EQ(json_to_whole_i64(j("4")), 4);
  EXPECT_EQ(low32(0x1'0000'0005LL), 5);
  EXPECT_EQ(low32(0xffff'ffffLL), -1);
  EXPECT_EQ(json_member(j("[1]"), "a"), nullptr);
}

TEST(Base64, EncodesAndDecodesStrictly) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  for (const char* text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto decoded = base64_decode(base64_encode(std::string_view(text)));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
  }
  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {"Zg=", "Invalid input length: 3"},   {"Zg", "Invalid input length: 2"},
      {"Zm 9v", "Invalid symbol 32, offset 2."}, {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."}, {"Z===", "Invalid padding"},
      {"Zm-v", "Invalid symbol 45, offset 2."},  {"Zg==Zg==", "Invalid symbol 61, offset 2."},
  };
  for (const auto& c : bad) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

// Long texts take a quicker road than short ones; the results and the words
// of each refusal must not change with length.
TEST(Base64, LongTextsRoundTripAndAreRefusedWhereTheFaultIs) {
  EXPECT_EQ(base64_encode(std::string_view("The quick brown fox jumps over the lazy dog")),
            "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZw==");
  std::mt19937 rng(5);
  for (size_t n = 0; n < 200; ++n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    auto decoded = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(decoded.ok()) << n;
    EXPECT_EQ(*decoded, bytes) << n;
  }
  const std::string good = base64_encode(std::string_view(std::string(3000, 'x')));  // 4000 symbols
  struct Case {
    std::string text;
    const char* error;
  } bad[] = {
      {good.substr(0, 2000) + "!" + good.substr(2001), "Invalid symbol 33, offset 2000."},
      {good.substr(0, 1000) + "=" + good.substr(1001), "Invalid symbol 61, offset 1000."},
      {good.substr(0, 3) + "\xff" + good.substr(4), "Invalid symbol 255, offset 3."},
      {good + "Zh==", "Invalid last symbol 104, offset 4001."},
      {good + "Zg=", "Invalid input length: 4003"},
      {good + "Z===", "Invalid padding"},
  };
  for (const auto& c : bad) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ostrel
