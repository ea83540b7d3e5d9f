/*
 * Tests for the helpers that turn a model's free-text reply into data: which model names use a
 * 0-1000 coordinate scale, how the find prompt is worded, and how numbers, coordinate pairs and
 * JSON values are pulled out of loose text. Each case feeds a fixed string and compares the exact
 * result. The error cases also fix the parser messages word for word, including the "at line L
 * column C" tail that json_error_text adds from the fault's recorded place.
 */
#include "ai/ai_find_reply.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// The true cases show that the name may carry a prefix ("google/", "x-") and any letter case. A
// split name ("gem ini", "qwen-3"), an older version ("qwen2.5-vl") or an empty name does not
// match.
TEST(AiFindReply, ModelsOnTheThousandScale) {
  for (const char* model : {"gemini-2.5-flash", "Qwen3-VL", "google/GEMINI-pro", "x-qwen3"}) {
    EXPECT_TRUE(model_uses_1000_scale(model)) << model;
  }
  for (const char* model : {"qwen2.5-vl", "gpt-4o", "", "gem ini", "qwen-3"}) {
    EXPECT_FALSE(model_uses_1000_scale(model)) << model;
  }
}

// The description is appended as given, so "Save." ends up with two full stops. Only the
// ImageScale's width and height reach the prompt, not its scale factor. The 0-1000 wording
// replaces "pixel coordinates" and also names the corners of that scale.
TEST(AiFindReply, PromptNamesTheSentSizeAndTheModelsScale) {
  const ImageScale sent{0.758, 1456, 819};
  EXPECT_EQ(build_find_prompt("the OK button", "gpt-4o", sent),
            "the OK button. Analyze the provided image (1456 x 819 pixels). Reply with ONLY the x,y pixel "
            "coordinates of that element in the image, in the format x,y — no words, no units, no explanation.");
  EXPECT_EQ(build_find_prompt("Save.", "gemini-2.5-flash", ImageScale{1.0, 640, 480}),
            "Save.. Analyze the provided image (640 x 480 pixels). Reply with ONLY the x,y coordinates of that "
            "element normalized to a 0-1000 scale, where 0,0 is the top-left and 1000,1000 the bottom-right of the "
            "image, in the format x,y — no words, no units, no explanation.");
}

// A run of up to five digits becomes the number, and the rest of the text is handed back. A longer
// run fails outright rather than being cut, as do text with no leading digit and a sign.
TEST(AiFindReply, SmallNumbers) {
  auto n = parse_small_uint("00042abc");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 42);
  EXPECT_EQ(n->second, "abc");
  n = parse_small_uint("7");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 7);
  EXPECT_EQ(n->second, "");
  n = parse_small_uint("99999,");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 99999);
  EXPECT_FALSE(parse_small_uint("123456"));  // not cut to five digits
  EXPECT_FALSE(parse_small_uint("abc"));
  EXPECT_FALSE(parse_small_uint(""));
  EXPECT_FALSE(parse_small_uint("-5"));
}

TEST(AiFindReply, Coordinates) {
  struct Case {
    const char* reply;
    std::optional<CoordinatePair> expected;
  };
  // The labelled "x ... y" form accepts any run of separators, but not ';'. Otherwise the first
  // two numbers joined by a comma win, so "at 10 then 20, 30" skips the lone 10. A six-digit run
  // fails at its first digit and the scan resumes one digit later, which turns "123456,7" into
  // 23456,7.
  const Case cases[] = {
      {"x: 512, y: 384", CoordinatePair{512, 384}},
      {"X=512 Y=384", CoordinatePair{512, 384}},
      {"x: 512|||y: 384", CoordinatePair{512, 384}},
      {"512,384", CoordinatePair{512, 384}},
      {"(512, 384)", CoordinatePair{512, 384}},
      {"Coordinates: 512 , 384.", CoordinatePair{512, 384}},
      {"Box at 100, 200", CoordinatePair{100, 200}},   // the labelled form fails on "Box"
      {"123456,7", CoordinatePair{23456, 7}},          // six digits fail at the first, not the second
      {"x:12,,  y==34", CoordinatePair{12, 34}},
      {"The element is at\n 728,\n410", CoordinatePair{728, 410}},
      {"x=10;y=20", std::nullopt},
      {"512 384", std::nullopt},
      {"x: 10", std::nullopt},
      {"at 10 then 20, 30", CoordinatePair{20, 30}},
      {"", std::nullopt},
      {"no idea", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_find_reply(c.reply), c.expected) << c.reply;
  }
}

TEST(AiFindReply, ModelJsonValues) {
  struct Case {
    const char* reply;
    Json expected;
  };
  // Code fences are stripped first. If what remains still fails to parse, the span from the first
  // opening bracket to the last closing one is tried, which is how "JSON" left after the fence is
  // passed over.
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", Json{{"a", 1}}},
      {"  [1, 2]  ", Json{1, 2}},
      {"Here you go: [1,2] hope it helps", Json{1, 2}},
      {"```JSON\n[1]\n```", Json{1}},  // "JSON" stays, the brackets find the array
      {"```\n\"text\"\n```", Json("text")},
      {"Result: {\"k\": [1, {\"n\": null}]}.", Json{{"k", Json{1, Json{{"n", nullptr}}}}}},
  };
  for (const auto& c : cases) {
    auto value = parse_model_json(c.reply);
    ASSERT_TRUE(value) << c.reply << ": " << value.error().text();
    EXPECT_EQ(*value, c.expected) << c.reply;
  }
}

// When a bracket span exists, its own parse error is reported, and the column counts within the
// span: in {"a": } the '}' is the 7th character. With no span, or a '}' before any '{', the error
// from parsing the whole text is reported instead.
TEST(AiFindReply, ModelJsonErrorsComeFromTheParseThatDecided) {
  auto second = parse_model_json("Sure! {\"a\": }");  // the span {"a": } fails
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 7");
  auto first = parse_model_json("no json here");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "syntax error while parsing value - invalid literal; last read: 'no' at line 1 column 2");
  auto reversed = parse_model_json("} {");  // closing before opening: no span
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().text(), "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at line 1 column 1");
  auto blank = parse_model_json(" \n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(),
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
            "column 1");
}

// json_error_text takes the line and column from the ReadFault attached with .at(), never from the
// message words. 128 '[' characters hit the nesting limit at column 128.
TEST(AiFindReply, ParserMessagesEndWithThePlace) {
  EXPECT_EQ(json_error_text(Error::bad_json("parse error at line 3, column 14: syntax error while parsing object")
                                .at(ReadFault{3, 14, "syntax error while parsing object"})),
            "syntax error while parsing object at line 3 column 14");
  EXPECT_EQ(json_error_text(parse_json(std::string(128, '[')).error()),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(json_error_text(parse_json("{\n  \"a\": 1,\n  \"b\" 2}").error()),
            "syntax error while parsing object separator - unexpected number literal; expected ':' at line 3 column 7");
  EXPECT_EQ(json_error_text(Error::general("something without a place")), "something without a place");
  // The place is the reader's data: words that look like one are not read.
  EXPECT_EQ(json_error_text(Error::general("parse error at line 3, column 14: x")), "parse error at line 3, column 14: x");
}

}  // namespace
}  // namespace ostrel
