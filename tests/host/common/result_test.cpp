#include "common/result.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ostrel {
namespace {

TEST(ErrorText, KindAndMessageMakeTheWireText) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error{"no X11 display"}, "no X11 display"},
      {Error{ErrorKind::missing, "missing"}, "missing"},
      {Error{ErrorKind::handshake_unfinished, "Handshake not finished: closed"}, "Handshake not finished: closed"},
      {Error{ErrorKind::bad_params, "missing 'text'"}, "bad_params: missing 'text'"},
      {Error{ErrorKind::portal_input, "proxy: no bus"}, "portal_input: proxy: no bus"},
      {Error{ErrorKind::capture_same_unavailable, "x"}, "capture_same_unavailable: x"},
      {Error{ErrorKind::stopped, "stopped by the user"}, "__osr_stop__: stopped by the user"},
      {Error{ErrorKind::bad_key, ""}, "bad_key: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(ErrorText, ContextGoesInFrontOfTheCodeAndKeepsTheKind) {
  const Error inner{ErrorKind::handshake_unfinished, "Handshake not finished: closed"};
  const Error outer = inner.with_context("handshake");
  EXPECT_EQ(outer.text(), "handshake: Handshake not finished: closed");
  EXPECT_TRUE(outer.is(ErrorKind::handshake_unfinished));

  const Error twice = Error{ErrorKind::bad_params, "x"}.with_context("inner").with_context("osr.read");
  EXPECT_EQ(twice.text(), "osr.read: inner: bad_params: x");
  EXPECT_TRUE(twice.is(ErrorKind::bad_params));
  EXPECT_EQ(inner.text(), "Handshake not finished: closed") << "the original is left as it was";
}

TEST(ErrorText, AResultPassesItsErrorUpUnchanged) {
  const auto fail = []() -> Result<int> { return Error{ErrorKind::save_failed, "disk full"}; };
  const auto pass_up = [&]() -> Status {
    auto r = fail();
    if (!r) return r.error();
    return {};
  };
  const Status s = pass_up();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorKind::save_failed));
  EXPECT_EQ(s.error().text(), "save_failed: disk full");
}

TEST(ErrorFromText, APeersTextMapsBackToItsKind) {
  struct Case {
    std::string text;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"bad_params: missing 'x'", ErrorKind::bad_params, "missing 'x'"},
      {"__osr_stop__: stopped by the user", ErrorKind::stopped, "stopped by the user"},
      {"portal_input: Start: declined: twice", ErrorKind::portal_input, "Start: declined: twice"},
      {"osr.read: bad_params: x", ErrorKind::general, "osr.read: bad_params: x"},  // a code only counts first
      {"bad_params:no space", ErrorKind::general, "bad_params:no space"},
      {"no_such_code: x", ErrorKind::general, "no_such_code: x"},
      {"missing", ErrorKind::general, "missing"},  // kinds without a code are not read from words
      {"", ErrorKind::general, ""},
  };
  for (const auto& c : cases) {
    const Error e = error_from_text(c.text);
    EXPECT_EQ(e.kind, c.kind) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
    EXPECT_EQ(e.text(), c.text) << "the text survives the round trip";
  }
}

TEST(ErrorFromText, EveryCodeRoundTripsAndNoTwoKindsShareOne) {
  std::set<std::string_view> seen;
  for (const auto& entry : kErrorCodes) {
    EXPECT_TRUE(seen.insert(entry.code).second) << entry.code;
    EXPECT_EQ(wire_code(entry.kind), entry.code);
    const Error back = error_from_text(Error{entry.kind, "m"}.text());
    EXPECT_EQ(back.kind, entry.kind) << entry.code;
    EXPECT_EQ(back.message, "m");
  }
}

}  // namespace
}  // namespace ostrel
