#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/base64.h"

namespace ostrel {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonParse, NestingLimitAccepts127AndRefuses128) {
  EXPECT_TRUE(parse_json(nested(127)).ok());
  EXPECT_FALSE(parse_json(nested(128)).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("[\"" + std::string(500, '[') + "\"]").ok());
}

TEST(JsonParse, WhiteSpaceAroundIsAcceptedAnythingElseIsNot) {
  EXPECT_TRUE(parse_json(" \t\r\n{\"a\":1} \n").ok());
  struct Case {
    const char* text;
  } bad[] = {{""}, {"{\"a\":1} x"}, {"\xef\xbb\xbf{}"}, {"[\"\xff\"]"}, {"1e400"}, {"{\"a\":}"}, {"[\"\\ud800\"]"}};
  for (const auto& c : bad) EXPECT_FALSE(parse_json(c.text).ok()) << c.text;
}

TEST(JsonParse, ErrorNamesLineAndColumn) {
  auto r = parse_json("{\n\"a\": 1} x");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("[json.exception"), std::string::npos) << r.error();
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
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace ostrel
