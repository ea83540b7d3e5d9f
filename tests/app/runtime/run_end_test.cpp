// How a run ends when its macro leaves an error behind: where in the macro
// the error came from, and an error without a message.
#include <gtest/gtest.h>

#include "app/runtime/runtime_fixture.h"

namespace ostrel {
namespace {

using RunEnd = test::RuntimeTest;

TEST_F(RunEnd, ErrorsSayWhereInTheMacroTheyCameFrom) {
  struct Case {
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"osr.log('a');\nosr.log('b');\nvar c = ;", "line 3, column 9: SyntaxError: expected expression, got ';'"},
      {"\nnull.x", "line 2, column 1: TypeError: null has no properties"},
      {"function f() {\n  throw new Error('deep');\n}\nf();", "line 2, column 9: deep"},
      // An API call that fails names the macro's line, not the prelude's.
      {"\n\n  osr.getVar('nope');",
       "line 3, column 7: osr.getVar: variable 'nope' is not set — pass a fallback: osr.getVar('nope', '')"},
      {"throw 'plain'", "line 1, column 1: uncaught exception: plain"},
      // Without a message the error's name stands alone.
      {"throw new Error('')", "line 1, column 7: Error"},
      {"throw new RangeError()", "line 1, column 7: RangeError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    state_->log_entries.lock()->clear();
    EXPECT_EQ(run(c.source, "m"), RunOutcome::failed(c.message));
    auto last = last_line();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->text.starts_with("m failed: " + c.message + " (Runtime ")) << last->text;
  }
}

}  // namespace
}  // namespace ostrel
