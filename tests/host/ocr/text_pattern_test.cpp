// The text-pattern rule: "?" one character, "*" any run, whole text, by code
// point, lower-cased unless case-sensitive.
#include "ocr/text_pattern.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

struct PatternCase {
  const char* pattern;
  const char* text;
  bool case_sensitive;
  bool matches;
};

TEST(TextPattern, MatchesWholeTextsWithWildcards) {
  const PatternCase cases[] = {
      {"Save", "Save", false, true},
      {"Save", "SAVE", false, true},
      {"Save", "save", false, true},
      {"Save", "SAVE", true, false},
      {"Save", "Save", true, true},
      {"Sav?", "Save", false, true},
      {"Sav?", "Saved", false, false},
      {"Sav?", "Sav", false, false},
      {"*ave", "Save", false, true},
      {"*ave", "ave", false, true},
      {"*", "", false, true},
      {"*", "anything at all", false, true},
      {"?", "", false, false},
      {"a*", "a*b", false, true},  // a star in the text is just a character
      {"a?c", "a*c", false, true},
      {"*a*b*c*", "xxaxxbxxcxx", false, true},
      {"*a*b*c*", "xxaxxcxxbxx", false, false},
      {"Save ", "Save", false, false},  // spaces in the pattern count
      {"*Save As*", "File Save As Copy", false, true},
      {"*save as*", "File Save As Copy", true, false},
      {"caf\xc3\xa9", "CAF\xc3\x89", false, true},       // é and É
      {"\xc3\xa9t?", "\xc3\x89T\xc3\x89", false, true},  // ? takes one code point, not one byte
      {"\xcf\x83", "\xce\xa3", false, true},             // Greek sigma, no word-final form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_pattern_matches(c.pattern, c.text, c.case_sensitive), c.matches)
        << "'" << c.pattern << "' against '" << c.text << "' case-sensitive " << c.case_sensitive;
  }
}

TEST(TextPattern, LowerCasesWithTheFullMapping) {
  // Capital I with a dot above lowers to two code points: i and a combining dot.
  EXPECT_EQ(text_chars(false, "\xc4\xb0"), (std::u32string{U'i', U'\u0307'}));
  EXPECT_EQ(text_chars(true, "\xc4\xb0"), std::u32string{U'\u0130'});
  EXPECT_TRUE(text_pattern_matches("??", "\xc4\xb0", false));
  EXPECT_FALSE(text_pattern_matches("?", "\xc4\xb0", false));
  EXPECT_TRUE(text_pattern_matches("?", "\xc4\xb0", true));
  EXPECT_EQ(text_chars(false, "A*?Z"), U"a*?z");
}

TEST(TextPattern, LongStarPatternsStayFast) {
  // Backtracking only to the last star keeps this linear-ish, not exponential.
  const std::u32string text(20000, U'a');
  std::u32string pattern;
  for (int i = 0; i < 200; ++i) pattern += U"*a";
  pattern += U"b";
  EXPECT_FALSE(wildcard_match(pattern, text));
}

}  // namespace
}  // namespace ostrel
