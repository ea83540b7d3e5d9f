// The dispatcher's table of operation names, its refusals and its stop.
#include "runtime/bridge_dispatch.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Every operation name, with the call named in its refusal for the browser
// tier (empty for the desktop operations).
const std::map<std::string, std::string> kAllOperations = {
    {"tClick", ""}, {"tDown", ""}, {"tUp", ""}, {"tMove", ""}, {"tType", ""}, {"tWheel", ""}, {"keyDown", ""},
    {"keyUp", ""}, {"windowFocus", ""}, {"windowMove", ""}, {"windowResize", ""}, {"windowRect", ""},
    {"windowMinimize", ""}, {"appFocus", ""}, {"appRun", ""}, {"appVersion", ""}, {"open", ""}, {"run", ""},
    {"banner", ""}, {"selfTest", ""}, {"macroResult", ""}, {"offsetTrace", ""}, {"screenshot", ""},
    {"imageSearch", ""}, {"colorSearch", ""}, {"waitStill", ""}, {"pixels", ""}, {"lastCapture", ""},
    {"shotArea", ""}, {"shotDesktop", ""}, {"textSearch", ""}, {"ocrRead", ""}, {"filesList", ""},
    {"filesExists", ""}, {"filesRemove", ""}, {"textRead", ""}, {"textWrite", ""}, {"clipboardRead", ""},
    {"clipboardWrite", ""}, {"aiAsk", ""}, {"aiFind", ""}, {"aiComputerUse", ""}, {"browserRun", ""},
    {"bClick", "osr.browser.click"}, {"bDown", "osr.browser.down"}, {"bUp", "osr.browser.up"},
    {"bMove", "osr.browser.hover"}, {"bType", "osr.browser.type"}, {"bWheel", "osr.browser.mouse.wheel"},
    {"bKey", "osr.browser.keyboard.down/up"}, {"eval", "osr.evaluate"}, {"domCheck", "osr.page.setChecked"},
    {"domClickAt", "osr.page.click"}, {"domClickLocator", "osr.page.click"},
    {"domScrollIntoView", "scrollIntoViewIfNeeded"}, {"domSelect", "osr.page.selectOption"},
    {"domType", "osr.page.fill"}, {"domTypeAt", "osr.page.fill"}, {"tabsList", "osr.tabs.list"},
    {"tabsOpen", "osr.tabs.open"}, {"tabsClose", "osr.tabs.close"}, {"tabsSelect", "osr.tabs.select"},
    {"shotPage", "osr.shot.page"}, {"shotElement", "osr.shot.element"}, {"shotViewport", "osr.shot.viewport"},
    {"elementSearch", "osr.findElements"}, {"download", "osr.download"}, {"downloadArm", "osr.download"},
    {"downloadWait", "osr.download"}, {"downloadDisarm", "osr.download"},
    {"exportToDownloads", "osr.files.exportToDownloads"},
};

// Builds the expected refusal for a browser-tier call; the clause about the connected extension
// appears only when extension_can_play is true.
std::string refusal(const std::string& call, bool extension_can_play) {
  return call +
         " needs the browser — it is a browser call (page, DOM, tabs) and this desktop app runs the desktop tier "
         "only (osr.desktop.*, findColors/waitStill/ocr.read with scope 'desktop', osr.text/files, osr.window.*). "
         "Play this macro from the Ostrel side panel in the browser" +
         (extension_can_play ? " (the extension is connected and can play it)" : "") +
         "; if it carries a 'use desktop-app' directive or a .d.js name, remove that so Play picks the browser";
}

// The expected text for a name not in the table, with the name quoted exactly as given.
std::string unknown(const std::string& op) {
  return "unknown osr bridge op '" + op +
         "' — no such osr call in this app version (update the desktop app and the browser extension together)";
}

// True only when the name is in the table with a non-null handler; a name that is not listed gives
// false.
bool has_handler(const std::string& name) {
  for (const BridgeOp& op : bridge_operations()) {
    if (op.name == name) return op.handler != nullptr;
  }
  return false;
}

class BridgeDispatch : public ::testing::Test {
 protected:
  Result<Json> dispatch(const std::string& op, const Json& params = Json::object()) {
    return dispatch_bridge_op(context_, op, params);
  }
  // A fresh state with default settings for each test, so stops and extension clients set in one
  // test do not reach another.
  std::shared_ptr<SharedState> state_ = std::make_shared<SharedState>(default_settings());
  BridgeContext context_{state_, false};
};

// The table and the list hold the same names, with none extra and none missing.
TEST_F(BridgeDispatch, EveryOperationIsRoutedOrRefused) {
  std::set<std::string> table;
  for (const BridgeOp& op : bridge_operations()) table.insert(std::string(op.name));
  std::set<std::string> expected;
  for (const auto& [name, call] : kAllOperations) expected.insert(name);
  EXPECT_EQ(table, expected);

  // The second pass adds a client whose last field is true, which turns on the extension clause;
  // that client stays for the rest of the pass.
  for (bool can_play : {false, true}) {
    if (can_play) state_->ext_clients.lock()->push_back(ExtClient{"Chrome", 3, true});
    for (const auto& [name, call] : kAllOperations) {
      SCOPED_TRACE(name);
      // Operations with a handler act on the desktop and the files folder;
      // their own tests run them.
      if (has_handler(name) && name != "appVersion") continue;
      // The parameters of a refused operation are not read.
      Result<Json> reply = dispatch(name, Json("not an object"));
      if (!call.empty()) {
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().text(), refusal(call, can_play));
      } else if (name == "appVersion") {
        ASSERT_TRUE(reply.ok());
        EXPECT_EQ(*reply, Json("2.1.41"));
      } else {
        ASSERT_FALSE(reply.ok());
        // Names with neither a handler nor a browser call answer that they are not built yet.
        EXPECT_EQ(reply.error().text(), "osr bridge op '" + name + "' is not built yet");
      }
    }
  }
}

TEST_F(BridgeDispatch, RefusalNamesTheNewestExtensionThatCanPlay) {
  // A client whose last field is false leaves the clause out.
  state_->ext_clients.lock()->push_back(ExtClient{"viewer", 1, false});
  EXPECT_EQ(dispatch("bWheel").error().text(), refusal("osr.browser.mouse.wheel", false));
}

TEST_F(BridgeDispatch, UnknownNames) {
  // Matching is exact and case-sensitive: a changed case, a trailing space, a longer name and the
  // empty name are all unknown.
  for (const std::string op : {"tclick", "", "csvRead", "exportToDownloadsX", "TUP", "tUp "}) {
    Result<Json> reply = dispatch(op);
    ASSERT_FALSE(reply.ok()) << op;
    EXPECT_EQ(reply.error().text(), unknown(op));
  }
}

TEST_F(BridgeDispatch, PendingStopComesFirst) {
  // With a stop pending, every name, whether known, unknown, refused or handled, gets the stop
  // text instead of its own answer.
  request_stop(*state_, "Stop button");
  for (const std::string op : {"appVersion", "nonsense", "bWheel", "tClick"}) {
    Result<Json> reply = dispatch(op);
    ASSERT_FALSE(reply.ok()) << op;
    EXPECT_EQ(reply.error().text(), "__osr_stop__: stopped by the user");
  }
}

TEST(BridgeQuietOperations, ExactlyTheFifteen) {
  // Only these fifteen names are quiet; the check runs over every name in the table.
  const std::set<std::string> quiet = {"tUp",        "tType",       "tMove",       "tDown",       "keyUp",
                                       "appRun",     "pixels",      "tClick",      "keyDown",     "waitStill",
                                       "browserRun", "macroResult", "lastCapture", "colorSearch", "offsetTrace"};
  for (const auto& [name, call] : kAllOperations) EXPECT_EQ(is_quiet_bridge_op(name), quiet.count(name) == 1) << name;
  // Quiet names are matched case-sensitively too.
  EXPECT_FALSE(is_quiet_bridge_op("tclick"));
}

TEST(TruncateWithEllipsis, CountsCharactersNotBytes) {
  // 121 'a' become 120 followed by "…"; exactly 120 stay as they are.
  EXPECT_EQ(truncate_with_ellipsis(std::string(121, 'a'), 120), std::string(120, 'a') + "…");
  EXPECT_EQ(truncate_with_ellipsis(std::string(120, 'a'), 120), std::string(120, 'a'));
  std::string wide;
  // 120 two-byte characters, 240 bytes, stay whole, so the limit counts characters; one more
  // character, a four-byte emoji, brings the cut.
  for (int i = 0; i < 120; ++i) wide += "é";
  EXPECT_EQ(truncate_with_ellipsis(wide, 120), wide);
  EXPECT_EQ(truncate_with_ellipsis(wide + "😀", 120), wide + "…");
  EXPECT_EQ(truncate_with_ellipsis("", 120), "");
}

}  // namespace
}  // namespace ostrel
