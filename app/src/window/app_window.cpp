#include "window/app_window.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "links/ai_provider.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "window/app_icon.h"
#include "window/central_panel.h"
#include "window/editor_actions.h"
#include "window/frame_box.h"
#include "window/header_panels.h"
#include "window/visual_chart_panel.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDoubleClickWindow{450};
constexpr milliseconds kPendingRunDelay{3000};
constexpr milliseconds kScanInterval{3000};
constexpr uint32_t kLogoSize = 48;

// Elapsed time since `since`; none when `since` lies in the future.
std::optional<Clock::duration> elapsed_since(MonotonicTime since, MonotonicTime now) {
  if (now < since) return std::nullopt;
  return now - since;
}

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

void begin_root_window() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::Begin("##ostrel-window", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse |
                   ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar(3);
}

// The central card: the space between the panels above and the bottom panel.
void central_card(FrameContext& frame, AppWindow& app, float top, float bottom, const std::string& mcp_status,
                  bool connected) {
  BoxStyle card;
  card.fill = rgb(0xFFFFFF);
  card.stroke = rgb(palette::kLightOutline);
  card.stroke_width = 1.0f;
  card.rounding = 12.0f;
  card.shadow = BoxShadow{ImVec2(0.0f, 1.0f), 6.0f, rgb(0x1F2937, 18)};
  card.inner = Margin{12.0f, 12.0f, 10.0f, 10.0f};
  card.outer = Margin{12.0f, 12.0f, 0.0f, 4.0f};

  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const ImVec2 min(viewport->Pos.x + frame.px(card.outer.left), top + frame.px(card.outer.top));
  const ImVec2 max(viewport->Pos.x + viewport->Size.x - frame.px(card.outer.right),
                   std::max(min.y, bottom - frame.px(card.outer.bottom)));
  paint_box(ImGui::GetWindowDrawList(), min, max, card, frame.pixels_per_point());

  const ImVec2 inner_min(min.x + frame.px(card.inner.left), min.y + frame.px(card.inner.top));
  const ImVec2 inner_size(std::max(1.0f, max.x - frame.px(card.inner.right) - inner_min.x),
                          std::max(1.0f, max.y - frame.px(card.inner.bottom) - inner_min.y));
  ImGui::SetCursorScreenPos(inner_min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
  ImGui::BeginChild("##central-card", inner_size, false, ImGuiWindowFlags_NoBackground);
  ImGui::PopStyleVar();
  central_panel(frame, app, mcp_status, connected);
  ImGui::EndChild();
}

}  // namespace

void AppWindow::update(FrameContext& frame) { app_window_update(*this, frame); }

Json app_window_rect_json(const OuterRect& rect, float pixels_per_point) {
  const double s = pixels_per_point;
  const double left = rect.left, top = rect.top, right = rect.right, bottom = rect.bottom;
  return Json{{"height", finite_or_null((bottom - top) * s)},
              {"width", finite_or_null((right - left) * s)},
              {"x", finite_or_null(left * s)},
              {"y", finite_or_null(top * s)}};
}

bool publish_app_window(SharedState& state, const std::optional<OuterRect>& rect, float pixels_per_point) {
  if (!rect) return false;
  Json value = app_window_rect_json(*rect, pixels_per_point);
  auto vars = state.variables.lock();
  auto it = vars->find("!APP_WINDOW");
  if (it != vars->end() && it->second == value) return false;
  vars->insert_or_assign("!APP_WINDOW", std::move(value));
  return true;
}

std::string short_mcp_status(std::string_view status, bool connected) {
  std::string_view head = status.substr(0, status.find(" ("));
  if (connected) {
    constexpr std::string_view kPrefix = "connected as ";
    while (head.starts_with(kPrefix)) head.remove_prefix(kPrefix.size());
  }
  return std::string(head);
}

void app_window_update(AppWindow& app, FrameContext& frame) {
  SharedState& shared = *app.shared;

  // 1. The "minimized" start: the window minimises itself on its third frame.
  if (app.minimize_frames > 0) {
    --app.minimize_frames;
    if (app.minimize_frames == 0) frame.minimize();
    frame.request_repaint();
  }

  // 2. Where the window is, for macros and the visual check.
  publish_app_window(shared, frame.outer_rect(), frame.pixels_per_point());

  begin_root_window();

  // 3. A visual chart takes the whole window.
  {
    auto chart = shared.chart_request.lock();
    if (chart->expiry && Clock::now() < *chart->expiry) {
      paint_visual_chart(frame, *chart);
      frame.request_repaint_after(milliseconds(80));
      ImGui::End();
      return;
    }
  }

  const MonotonicTime now = Clock::now();

  // 4. A single click on a Files row opens the Macro tab once no second click came.
  if (app.last_click) {
    auto elapsed = elapsed_since(app.last_click->second, now);
    if (!elapsed || *elapsed < kDoubleClickWindow) {
      frame.request_repaint_after(milliseconds(100));
    } else {
      app.last_click.reset();
      app.scroll_reset = true;
      app.selected_tab = kMacroTab;
    }
  }

  // 5. Background.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::GetWindowDrawList()->AddRectFilled(
      viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
      rgb(palette::kPanelBackground));

  // 6. A "--run" start that waits for the self-test.
  if (app.pending_run_at) {
    const bool self_test_running = shared.self_test.lock()->running;
    auto elapsed = elapsed_since(*app.pending_run_at, now);
    if (self_test_running || !elapsed || *elapsed <= kPendingRunDelay) {
      frame.request_repaint_after(milliseconds(200));
    } else {
      app.pending_run_at.reset();
      run_editor_macro(app);
    }
  }

  // 7. The self-test's beacon strip, above everything else.
  ImGui::SetCursorScreenPos(viewport->Pos);
  {
    auto self_test = shared.self_test.lock();
    if (self_test->running) paint_beacon_strip(frame, *self_test);
  }

  // 8. Repaint cadence.
  const std::optional<BrowserRun> browser_run = shared.browser_run.copy();
  const bool running = browser_run.has_value() || shared.engine_running.load();
  frame.request_repaint_after(milliseconds(running ? 100 : 500));

  // 9. Macro folder scan.
  if (!app.last_scan) {
    scan_macro_folder(app.macros, app.last_scan);
  } else if (auto elapsed = elapsed_since(*app.last_scan, now); elapsed && *elapsed > kScanInterval) {
    scan_macro_folder(app.macros, app.last_scan);
  }

  // 10. MCP link state.
  const std::string mcp_status = shared.mcp_status.copy();
  const bool connected = mcp_status.starts_with("connected");
  const std::string short_status = short_mcp_status(mcp_status, connected);
  const std::string tool_call_labels = join_tool_call_labels(shared);
  const std::string mcp_label = shared.mcp_label.copy();

  // 11. Logo.
  if (!app.logo_texture) {
    if (auto logo = app_icon_rgba(kLogoSize)) {
      app.logo_texture = frame.load_texture(logo->pixels, logo->width, logo->height);
    }
  }

  // 12. Header.
  BoxStyle header;
  header.inner = Margin{12.0f, 12.0f, 10.0f, 4.0f};
  draw_box(frame, header, [&] { header_panel(frame, app, app.logo_texture); });

  // 13. MCP link card.
  if (connected) {
    BoxStyle card;
    card.fill = tool_call_labels.empty() ? rgb(0x7A6FD0) : rgb(0x5B4BC4);
    card.rounding = 10.0f;
    card.inner = Margin{12.0f, 12.0f, 7.0f, 7.0f};
    card.outer = Margin{12.0f, 12.0f, 4.0f, 2.0f};
    draw_box(frame, card, [&] { link_status_panel(frame, app, short_status, tool_call_labels, mcp_label); });
  }

  // 14. Tab bar.
  BoxStyle tabs;
  tabs.fill = rgb(0xD6E2F1);
  tabs.rounding = 10.0f;
  tabs.inner = Margin{3.0f, 3.0f, 3.0f, 3.0f};
  tabs.outer = Margin{12.0f, 12.0f, 6.0f, 8.0f};
  draw_box(frame, tabs, [&] { tab_bar_panel(frame, app); });

  // 15. Test-target strip.
  if (app.test_targets_shown) {
    BoxStyle strip;
    strip.fill = rgb(0xFFF7ED);
    strip.inner = Margin{12.0f, 12.0f, 6.0f, 6.0f};
    bool changed = false;
    draw_box(frame, strip, [&] {
      test_targets_panel(frame, app.test_targets, app.typed_text, changed, rgb(0x27AE60), rgb(0xE11D48),
                         rgb(0x2F80ED));
    });
    if (changed) publish_test_targets(app);
  }
  const float top_stack_bottom = ImGui::GetCursorScreenPos().y;

  // 16. Bottom panel, as tall as it was last frame; a change of height is
  // drawn right away.
  const float window_bottom = viewport->Pos.y + viewport->Size.y;
  const float bottom_top = std::max(top_stack_bottom, window_bottom - app.bottom_panel_height);
  ImGui::SetCursorScreenPos(ImVec2(viewport->Pos.x, bottom_top));
  BoxStyle bottom;
  bottom.fill = rgb(palette::kPanelBackground);
  bottom.inner = Margin{12.0f, 12.0f, 8.0f, 10.0f};
  auto [bottom_min, bottom_max] = draw_box(frame, bottom, [&] {
    run_status_panel(frame, app, running, browser_run, short_status, connected);
  });
  const float bottom_height = bottom_max.y - bottom_min.y;
  if (bottom_height != app.bottom_panel_height) {
    app.bottom_panel_height = bottom_height;
    frame.request_repaint();
  }

  // 17. Central card.
  central_card(frame, app, top_stack_bottom, bottom_top, mcp_status, connected);

  ImGui::End();
}

}  // namespace ostrel
