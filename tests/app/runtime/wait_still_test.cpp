// waitStill and waitChange on a private X server: a repaint ends a change
// wait, a wait that runs out fails or answers timedOut, and the arguments'
// refusals.
#include <gtest/gtest.h>

#include "app/runtime/finder_desktop_fixture.h"
#include "app/runtime/desktop_ops_fixture.h"
#include "app/runtime/runtime_fixture.h"
#include "runtime/bridge_dispatch.h"

namespace ostrel {
namespace {

using test::FinderDesktop;
using namespace std::chrono_literals;


class WaitStill : public test::RuntimeTest {
 protected:
  void SetUp() override { ASSERT_TRUE(desktop_.ok()); }
  Result<Json> call(const Json& params) {
    BridgeContext context{state_, false};
    return dispatch_bridge_op(context, "waitStill", params);
  }
  FinderDesktop desktop_;
};

TEST_F(WaitStill, ARepaintEndsAChangeWait) {
  const auto& block = FinderDesktop::kBlocks[0];
  ASSERT_TRUE(start(std::string(test::kBridgeHelper) +
                    "var r = bridge('waitStill', {area: {x: 40, y: 44, width: 30, height: 30}, until: 'change', "
                    "timeout: 20}); osr.log(JSON.stringify(r));"));
  // The status line is set just before the first host call.
  ASSERT_TRUE(test::wait_until([&] { return state_->status_line.copy() == "waiting 0/20 s for the area to change"; },
                               10s));
  // The host takes its first picture of the area some time after the status
  // line is set: repaint until the wait ends, so a repaint comes after it.
  for (int i = 0; state_->engine_running.load() && i < 400; ++i) {
    const test::Rgb colour = i % 2 == 0 ? test::Rgb{0, 90, 200} : test::Rgb{200, 90, 0};
    desktop_.window().fill_rect(block.x, block.y, block.width, block.height, colour);
    desktop_.window().sync();
    test::wait_until([&] { return !state_->engine_running.load(); }, 50ms);
  }
  wait_for_end();
  EXPECT_EQ(outcome(), RunOutcome::succeeded("")) << testing::PrintToString(texts());
  const auto entries = log();
  ASSERT_GE(entries.size(), 2u);
  const Json reply = Json::parse(entries[entries.size() - 2].text);
  EXPECT_FALSE(reply.contains("timedOut"));
  EXPECT_LT(reply["waitedMs"].get<double>(), 20000);
  EXPECT_EQ(state_->status_line.copy(), "");
}

TEST_F(WaitStill, AWaitThatRunsOutFailsUnlessNotRequired) {
  const Json area = {{"x", 40}, {"y", 44}, {"width", 30}, {"height", 30}};
  // Still for 5 s cannot happen within half a second.
  auto timed_out = call({{"area", area}, {"timeout", 0.5}, {"stillMs", 5000}, {"required", false}});
  ASSERT_TRUE(timed_out) << timed_out.error().text();
  EXPECT_EQ((*timed_out)["timedOut"], true);
  EXPECT_GE((*timed_out)["waitedMs"].get<double>(), 450);

  // The area may have been still all along: the text names what did not fit.
  auto still = call({{"area", area}, {"timeout", 0.5}, {"stillMs", 5000}});
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().text(),
            "osr.desktop.waitStill: the area cannot hold still for stillMs 5000 ms within the timeout of 0.5s: give a "
            "longer timeout");

  // A timeout of 0.1 s waits the least the host is given (200 ms) and is
  // named as given.
  auto change = call({{"area", area}, {"until", "change"}, {"timeout", 0.1}});
  ASSERT_FALSE(change);
  EXPECT_EQ(change.error().text(), "osr.desktop.waitChange: the area did not change within 0.1s");

  // An unchanged area holds still.
  auto held = call({{"area", area}, {"timeout", 5}, {"stillMs", 40}});
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->size(), 1u) << *held;
}

TEST_F(WaitStill, AreaRefusals) {
  EXPECT_EQ(call(Json::object()).error().text(),
            "osr.desktop.waitStill: pass the area to watch — {x, y, width, height} in screen px");
  EXPECT_EQ(call({{"area", 5}, {"until", "change"}}).error().text(),
            "osr.desktop.waitStill: area must be a match from a finder or a rect {x, y, width, height}");
  EXPECT_EQ(call({{"area", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 5}}}}).error().text(),
            "osr.desktop.waitStill: area needs numeric x, y, width, height");
}

}  // namespace
}  // namespace ostrel
