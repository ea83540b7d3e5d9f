// A shot of one flat colour is never found by image search (the scoring
// gives a flat pattern nothing to compare); its miss says so and names the
// colour search that finds it, which then does.
#include <gtest/gtest.h>

#include "app/runtime/finder_desktop_fixture.h"
#include "runtime/bridge_dispatch.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using test::FinderDesktop;

TEST(FlatPatternMiss, TheMissNamesTheColourSearch) {
  FinderDesktop desktop;
  ASSERT_TRUE(desktop.ok());
  auto state = std::make_shared<SharedState>(default_settings());
  BridgeContext context{state, false};
  const auto& block = FinderDesktop::kBlocks[2];
  const Json rect{{"x", block.x + 10}, {"y", block.y + 10}, {"width", 20}, {"height", 10}};
  auto shot = dispatch_bridge_op(context, "shotArea", Json{{"rect", rect}, {"name", "plain"}, {"scope", "desktop"}});
  ASSERT_TRUE(shot) << shot.error().text();

  auto miss =
      dispatch_bridge_op(context, "imageSearch", Json{{"image", "plain.png"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_FALSE(miss) << *miss;
  EXPECT_EQ(miss.error().text(),
            "osr.findImage('plain.png'): no match with confidence >= 0.8 within 0s on the screen — the image is a "
            "single colour (#dc1e28), which image search never matches (a flat pattern has nothing to compare): "
            "osr.findColor('#dc1e28', {scope: 'desktop'}) finds it");

  auto found =
      dispatch_bridge_op(context, "colorSearch", Json{{"color", "#dc1e28"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->size(), 3u);

  // A patterned image misses without the note.
  test::store_png("absent.png", FinderDesktop::absent_image());
  auto plain_miss =
      dispatch_bridge_op(context, "imageSearch", Json{{"image", "absent.png"}, {"scope", "desktop"}, {"timeout", 0}});
  ASSERT_FALSE(plain_miss);
  EXPECT_EQ(plain_miss.error().text(), "osr.findImage('absent.png'): no match with confidence >= 0.8 within 0s on the screen");
}

}  // namespace
}  // namespace ostrel
