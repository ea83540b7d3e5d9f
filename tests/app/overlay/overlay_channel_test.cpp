/*
 * Checks the overlay channel's lifetime rules: the receiver sees the channel closed only after
 * every sender copy is gone, and a send fails once the receiver is gone. An overlay thread run on
 * a receiver returns on its own after handing over what was queued before the close.
 */
#include "overlay/overlay_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "overlay_fakes.h"

namespace ostrel {
namespace {

using test::FakeClock;
using test::RecordingHost;

TEST(OverlayChannel, ClosesOnlyWhenEverySenderIsGone) {
  auto [tx, rx] = make_overlay_channel();
  std::optional<OverlaySender> copy = tx;
  // The message stays queued after tx is moved out and destroyed, and copy still keeps the channel
  // open.
  EXPECT_TRUE(tx.send({OverlayBanner{}, 0}));
  { OverlaySender gone = std::move(tx); }

  auto first = rx.receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(overlay_method_name(first->call), "show_banner");

  // A receiver waiting on an empty channel wakes when the last sender goes.
  std::jthread drop([&] { copy.reset(); });
  // receive blocks here until the jthread drops the last sender, then returns empty.
  EXPECT_FALSE(rx.receive().has_value());
}

TEST(OverlayChannel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_overlay_channel();
  { OverlayReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send({OverlayBanner{}, 0}));

  // Queueing through a slot whose thread is gone leaves nothing pending.
  auto clock = std::make_shared<FakeClock>();
  auto overlay = OverlayState::create(clock);
  ASSERT_TRUE(overlay->install_sender(tx));
  overlay->show_display_border();
  overlay->show_search_area(Json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}});
  // Both requests go to a channel with no receiver, so nothing counts as pending.
  EXPECT_EQ(overlay->pending(), 0u);
}

TEST(OverlayChannel, ThreadEndsWhenTheChannelCloses) {
  auto clock = std::make_shared<FakeClock>();
  RecordingHost host(clock);
  auto overlay = OverlayState::create(clock);
  auto [tx, rx] = make_overlay_channel();
  tx.send({OverlayBanner{.text = "hi"}, 0});
  { OverlaySender gone = std::move(tx); }
  // run_thread returns without a stop token because every sender is gone once the queued banner is
  // handed to the host.
  overlay->run_thread(std::move(rx), std::ref(host));
  ASSERT_EQ(host.methods(), std::vector<std::string>{"show_banner"});
}

}  // namespace
}  // namespace ostrel
