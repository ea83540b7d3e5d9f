#include "common/result.h"

#include <gtest/gtest.h>

#include <cerrno>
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
      {Error::general("no X11 display"), "no X11 display"},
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

TEST(ErrorWrap, TheOuterErrorSaysTheInnerOneAndKeepsItAsItsCause) {
  const Error inner = Error::capture_failed("no X11 display");
  const Error outer = Error::wrap(ErrorKind::read_pixels, "cannot read the area", inner);
  EXPECT_EQ(outer.text(), "read_pixels: cannot read the area: capture_failed: no X11 display");
  EXPECT_TRUE(outer.is(ErrorKind::read_pixels));
  EXPECT_FALSE(outer.is(ErrorKind::capture_failed));
  EXPECT_TRUE(outer.is_or_caused_by(ErrorKind::capture_failed));
  ASSERT_NE(outer.cause, nullptr);
  EXPECT_EQ(outer.cause->text(), inner.text());

  const Error worded = Error::general("the screen could not be read").because(inner);
  EXPECT_EQ(worded.text(), "the screen could not be read") << "a cause leaves the text as it is";
  EXPECT_TRUE(worded.is_or_caused_by(ErrorKind::capture_failed));

  // Without words the outer error says the inner one's text alone.
  const Error bare = Error::wrap(ErrorKind::launch_failed, os_error(ENOENT));
  EXPECT_EQ(bare.text(), "launch_failed: No such file or directory (os error 2)");
  EXPECT_TRUE(bare.is_or_caused_by(ErrorKind::system_call));
}

TEST(OsError, ARefusedConnectionHasItsOwnKind) {
  EXPECT_TRUE(os_error(ECONNREFUSED).is(ErrorKind::connection_refused));
  EXPECT_EQ(os_error(ECONNREFUSED).text(), "Connection refused (os error 111)");
  EXPECT_TRUE(os_error(EACCES).is(ErrorKind::system_call));
}

TEST(ErrorTry, AnErrorReturnsAtOnceAndAValueIsTaken) {
  const auto read = [](bool good) -> Result<int> {
    if (!good) return Error::bad_params("no number");
    return 7;
  };
  const auto twice = [&](bool good) -> Result<int> {
    OSTREL_TRY_ASSIGN(const int n, read(good));
    OSTREL_TRY(Status{});
    return 2 * n;
  };
  EXPECT_EQ(*twice(true), 14);
  const auto failed = twice(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "bad_params: no number");

  const auto check = [](Status s) -> Status {
    OSTREL_TRY(std::move(s));
    return Error::general("not reached");
  };
  EXPECT_EQ(check(Error::save_failed("full")).error().text(), "save_failed: full");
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
      {": x", ErrorKind::general, ": x"},  // kinds without a code match no empty one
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
    if (entry.code.empty()) continue;
    EXPECT_TRUE(seen.insert(entry.code).second) << entry.code;
    EXPECT_EQ(wire_code(entry.kind), entry.code);
    const Error back = error_from_text(Error{entry.kind, "m"}.text());
    EXPECT_EQ(back.kind, entry.kind) << entry.code;
    EXPECT_EQ(back.message, "m");
  }
}

}  // namespace
}  // namespace ostrel
