#include "overlay/overlay.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "app/window/app_harness.h"
#include "config/settings.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// The one test of this program that uses the process's own overlay queue:
// the program's thread body, the real host, the shared log.
TEST(ProcessOverlay, RealHostAnswersEveryRequestTheQueueBuilds) {
  auto [tx, rx] = make_overlay_channel();
  ASSERT_TRUE(install_overlay_sender(tx));
  EXPECT_FALSE(install_overlay_sender(tx));
  auto state = std::make_shared<SharedState>(default_settings());
  set_overlay_log(state);
  EXPECT_EQ(overlay_log(), state);
  std::thread([rx = std::move(rx)]() mutable { overlay_thread_loop(std::move(rx)); }).detach();

  overlay_hide_all();  // first, so that no draw request is stale
  overlay_show_display_border();
  overlay_show_corner_marker("top-left");
  overlay_show_banner("Working", 1);
  overlay_send(OverlayHide{.part = OverlayPart::corner_marker});
  // Draw requests wait for an empty queue: a full one would drop them.
  ASSERT_TRUE(test::poll_until([] { return process_overlay().pending() == 0; }, std::chrono::seconds(10)));
  overlay_show_search_area(Json{{"x", 10.0}, {"y", 20.0}, {"width", 300.0}, {"height", 200.0}});
  overlay_show_input_cue("click", "#FF6A00", 400, 300);
  // Last, so that its refusal shows that everything before it was handled.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  overlay_show_match_marks({{40, 50, 20, 20}, {nan, 0, 20, 20}}, "#2F80ED", 1500);

  auto overlay_lines = [&] {
    std::vector<LogEntry> lines;
    for (const LogEntry& entry : state->log_entries.copy()) {
      if (entry.text.starts_with("overlay: ")) lines.push_back(entry);
    }
    return lines;
  };
  ASSERT_TRUE(test::poll_until([&] { return !overlay_lines().empty(); }, std::chrono::seconds(10)));
  auto lines = overlay_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "overlay: show_match_marks failed: bad_params: missing numeric 'marks[].x'");
  EXPECT_EQ(lines[0].kind, "error");
  EXPECT_EQ(lines[0].color, "red");
}

}  // namespace
}  // namespace ostrel
