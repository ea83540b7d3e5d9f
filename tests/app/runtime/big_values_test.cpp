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

}  // namespace
}  // namespace ostrel
