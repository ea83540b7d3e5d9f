// Big values crossing from a macro into the program keep every character.
#include <gtest/gtest.h>

#include "app/runtime/runtime_fixture.h"
#include "runtime/variables.h"

namespace ostrel {
namespace {

using test::RuntimeTest;

// Characters of one, two, three and four UTF-8 bytes, the ones JSON escapes,
// and lone surrogates (read as U+FFFD), repeated to some megabytes, stored
// whole and inside an object, and echoed by a bridge call.
TEST_F(RuntimeTest, BigStringsCrossWholeWithLoneSurrogatesReplaced) {
  const std::string macro =
      "var unit = 'ab\\u00e9\\u20ac\\ud83d\\ude00\"\\\\\\n\\u0001';\n"
      "var big = unit.repeat(300000) + '\\ud800x\\udc00' + unit + '\\ud83d';\n"
      "osr.setVar('big', big);\n"
      "osr.setVar('inside', {list: [big, 1], text: '\\udfff\\ud800'});\n"
      "osr.setVar('echoed', osr.__bridge('appVersion', {pad: big}) !== undefined);\n";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const std::string unit = "ab\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"\\\n\x01";
  const std::string fffd = "\xef\xbf\xbd";
  std::string big;
  for (int i = 0; i < 300000; ++i) big += unit;
  big += fffd + "x" + fffd + unit + fffd;

  auto stored = get_variable(*state_, "BIG");
  ASSERT_TRUE(stored && stored->is_string());
  EXPECT_TRUE(stored->get_ref<const std::string&>() == big) << "a text of " << stored->get_ref<const std::string&>().size();
  auto inside = get_variable(*state_, "INSIDE");
  ASSERT_TRUE(inside);
  EXPECT_TRUE(*inside == (Json{{"list", {big, 1}}, {"text", fffd + fffd}}));
  EXPECT_EQ(get_variable(*state_, "ECHOED"), Json(true));
}

// One-byte strings: all ASCII, and ASCII with U+0080..U+00FF now and then,
// before, across and after the places where the text is copied in pieces.
TEST_F(RuntimeTest, BigOneByteStringsCrossWhole) {
  const std::string macro =
      "osr.setVar('ascii', 'abcdefg'.repeat(700000) + '~');\n"
      "var mixed = 'x'.repeat(4095) + '\\u00e9' + 'y'.repeat(10000) + '\\u0080\\u00ff';\n"
      "osr.setVar('mixed', (mixed + 'z'.repeat(5000)).repeat(300) + '\\u00a0');\n";
  ASSERT_EQ(run(macro), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  std::string ascii;
  for (int i = 0; i < 700000; ++i) ascii += "abcdefg";
  ascii += "~";
  std::string unit(4095, 'x');
  unit.append("\xc3\xa9").append(10000, 'y').append("\xc2\x80\xc3\xbf").append(5000, 'z');
  std::string mixed;
  for (int i = 0; i < 300; ++i) mixed += unit;
  mixed += "\xc2\xa0";

  for (const auto& [name, want] : {std::pair{"ASCII", &ascii}, std::pair{"MIXED", &mixed}}) {
    auto stored = get_variable(*state_, name);
    ASSERT_TRUE(stored && stored->is_string()) << name;
    EXPECT_TRUE(stored->get_ref<const std::string&>() == *want)
        << name << ": a text of " << stored->get_ref<const std::string&>().size();
  }
}

}  // namespace
}  // namespace ostrel
