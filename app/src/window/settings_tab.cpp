/*
 * Draws the Settings page each frame inside a child window. settings_panel resets the scroll when
 * asked, then settings_page takes one snapshot of the shared settings and lays out, in order, the
 * help row, the bridge, automation, extension-link, self-test and AI sections, the save row and
 * the file paths. Most widgets write into the window's form_* fields, and save_settings_form
 * copies those into the locked shared settings only when "Save settings" is clicked. The animation
 * box is instead reloaded from the snapshot every frame and saved on its own click. The overlay
 * test and the self-test each run on a named thread that holds a copy of the shared_ptr to the
 * shared state.
 */
#include "window/settings_tab.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "common/named_thread.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "datafiles/folders.h"
#include "ai/ai_provider.h"
#include "links/extension/ext_server.h"
#include "overlay/overlay.h"
#include "system/open_url.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"
#include "window/app_window.h"
#include "window/drawn_items.h"
#include "window/header_panels.h"
#include "window/panel_widgets.h"
#include "window/test_targets.h"
#include "window/theme.h"

namespace ostrel {
namespace {

// save_note_failed tells a failure from a success only by this prefix, so every failure note must
// begin with it and the success note "saved" must not.
constexpr const char* kSaveFailed = "Save failed: ";
// The corner combo offers only these two entries; a value that form_corner already holds is still
// shown as the preview, and it is saved unchanged unless an entry is picked.
constexpr const char* kCornerChoices[] = {"top-left", "off"};
// How long the overlay test stays on screen; the wait goes through the shared clock, not a direct
// sleep.
constexpr std::chrono::milliseconds kOverlayTestHold{2500};
// The keys of a stored self-test result that the "last run" line shows.
constexpr std::string_view kSummaryKeys[] = {"at",           "os",           "capture_fps",
                                             "gap_p90_ms",   "capture_lag_ms", "stalls_gt50",
                                             "input_lag_ms", "round_trip_ms", "dropped_keys"};

// An empty item of zero width whose height is `points` scaled by frame.px, used as vertical
// spacing.
void space(FrameContext& frame, float points) { ImGui::Dummy(ImVec2(0.0f, frame.px(points))); }

constexpr std::string_view kSettingsPart = "settings";

// Wrapped small text in a given colour; the font and the colour are pushed around the label and
// popped in reverse order.
void small_text(const AppWindow& app, std::string_view text, ImU32 colour) {
  ImGui::PushFont(app.fonts.small);
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  note_last_text(kSettingsPart, wrapped_label(text, ImGui::GetContentRegionAvail().x));
  ImGui::PopStyleColor();
  ImGui::PopFont();
}

// Small grey text on one line, cut to the page's width.
void small_fitted_text(const AppWindow& app, std::string_view text) {
  ImGui::PushFont(app.fonts.small);
  // fitted_label cuts the text instead of wrapping it, so a long path costs one line at most.
  note_last_item(kSettingsPart, fitted_label(text, rgb(palette::kGreyText), ImGui::GetContentRegionAvail().x));
  ImGui::PopFont();
}

// A bold 15-point title, an optional grey description under it, and fixed gaps of 4 and 2 points
// around them; an empty description draws no line.
void section_heading(FrameContext& frame, const AppWindow& app, std::string_view title, std::string_view description) {
  space(frame, 4.0f);
  {
    // The block ends this FontAt right after the title, so the description is drawn in the small
    // font.
    FontAt bold(frame, app.fonts.strong, 15.0f);
    ImGui::TextUnformatted(title.data(), title.data() + title.size());
    note_last_item(kSettingsPart, title);
  }
  if (!description.empty()) small_text(app, description, rgb(palette::kGreyText));
  space(frame, 2.0f);
}

// The look of a button with its own fill: bold text, an outline in the fill
// (light for a white button), at least `min_width` x `min_height` points.
ButtonLook filled_look(const AppWindow& app, uint32_t fill, uint32_t text_colour, float min_width,
                       float min_height = 32.0f) {
  ButtonLook look;
  look.fill = rgb(fill);
  look.text = rgb(text_colour);
  // A pure white fill gets the light outline, because a white border would not show against the
  // theme's white window background.
  look.border = fill == 0xFFFFFF ? rgb(palette::kLightOutline) : rgb(fill);
  look.rounding = 8.0f;
  look.min_size = ImVec2(min_width, min_height);
  look.font = app.fonts.strong;
  look.font_points = kButtonSize;
  return look;
}

// A check box whose label wraps at the page's width; a click on the label
// toggles it too. Answers whether the value changed.
bool check_box(const char* id, std::string_view label, bool& value) {
  // ImGui::Checkbox flips `value` itself only when the box is clicked.
  bool changed = ImGui::Checkbox(id, &value);
  note_last_item(kSettingsPart, id);
  ImGui::SameLine(0.0f, ImGui::GetStyle().ItemInnerSpacing.x);
  ImGui::AlignTextToFramePadding();
  note_last_text(kSettingsPart, wrapped_label(label, ImGui::GetContentRegionAvail().x));
  // The label is a separate text item that the Checkbox does not see, so a click on it is turned
  // into a toggle here. A click on the box is not the last item at this point, so a single click
  // never flips the value twice.
  if (ImGui::IsItemClicked()) {
    value = !value;
    changed = true;
  }
  return changed;
}

// A label in the first column of a two-column grid, aligned with the widget
// that follows at `column` pixels.
void grid_label(const char* text, float column) {
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text);
  note_last_item(kSettingsPart, text);
  ImGui::SameLine(column);
}

// The widest label plus 12 points, so that grid_label's SameLine puts each widget of a section at
// the same x. For example, labels 70 and 40 pixels wide at one pixel per point give a column of
// 82.
float grid_column(FrameContext& frame, std::initializer_list<const char*> labels) {
  float widest = 0.0f;
  for (const char* label : labels) widest = std::max(widest, ImGui::CalcTextSize(label).x);
  return widest + frame.px(12.0f);
}

// The link sits on the left. The show/hide toggle goes on the same row at the right edge when both
// fit, otherwise on the next line.
void help_row(FrameContext& frame, AppWindow& app) {
  constexpr const char* kTooltip =
      "A strip of click targets and a text field for the app's own GUI self-test macros "
      "(Desktop App GUI SelfTest.d.js, Desktop App ClickAccuracyRange.d.js)";
  constexpr std::string_view kExplain = "Explain this app & its settings ↗";
  const char* toggle_text = app.test_targets_shown ? "Hide test targets" : "Show test targets";
  const float row_top = ImGui::GetCursorPosY();
  const float toggle_height = frame.px(24.0f);
  float link_right = 0.0f;
  {
    FontAt bold(frame, app.fonts.strong, kBodySize);
    // Centres the link's text on the 24-point button. For example, a toggle height of 24 and a
    // line height of 16 move the text down 4; the offset never goes negative when the text is
    // taller.
    ImGui::SetCursorPosY(row_top + std::max(0.0f, (toggle_height - ImGui::GetTextLineHeight()) / 2.0f));
    if (link_label("##settings-help", kExplain, rgb(palette::kLink))) {
      (void)open_url_in_browser(help_link_url("desktop-app-settings"), std::nullopt);
    }
    note_last_item(kSettingsPart, kExplain);
    // Kept in window-local coordinates, the same frame as toggle_x, which comes from
    // GetWindowContentRegionMax.
    link_right = ImGui::GetItemRectMax().x - ImGui::GetWindowPos().x;
  }

  // Cuts the vertical padding to 3 points so the button keeps its 24-point height; it is popped
  // right after the button is drawn.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ImGui::GetStyle().FramePadding.x, frame.px(3.0f)));
  const ButtonLook look = filled_look(app, 0xFFFFFF, palette::kDarkText, 130.0f, 24.0f);
  const float toggle_width = look_button_size(frame, toggle_text, look).x;
  const float toggle_x = ImGui::GetWindowContentRegionMax().x - toggle_width;
  // Same row only if the link's right end plus one item gap still lies left of where the button
  // must start. Example: the link ends at 300, the gap is 8 and toggle_x is 420, so they share the
  // row.
  if (link_right + ImGui::GetStyle().ItemSpacing.x <= toggle_x) {
    ImGui::SameLine(toggle_x);
    ImGui::SetCursorPosY(row_top);
  } else {
    // Too narrow for both: the button goes below the link, at the right end.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), toggle_x));
  }
  const bool clicked = look_button(frame, "##targets-toggle", toggle_text, look);
  ImGui::PopStyleVar();
  hover_text(frame, kTooltip);
  note_last_item(kSettingsPart, toggle_text);
  // The toggle runs after drawing, so this frame still shows the old label and the next frame
  // shows the new one.
  if (clicked) toggle_test_targets(app);
}

void mcp_bridge_section(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected) {
  section_heading(frame, app, "MCP bridge",
                  "Lets Claude Code or any MCP client run macros in this app — the same local bridge the browser "
                  "extension uses.");
  // Only the form copy changes here; the bridge setting changes on "Save settings".
  check_box("##mcp-enabled", "Connect to the MCP bridge", app.form_mcp_enabled);

  const float column = grid_column(frame, {"Bridge port", "Status"});
  grid_label("Bridge port", column);
  ImGui::SetNextItemWidth(frame.px(80.0f));
  // Held as raw text while typing; parse_bridge_port checks it only when the form is saved.
  ImGui::InputText("##bridge-port", &app.form_port_text);
  note_last_item(kSettingsPart, app.form_port_text);
  grid_label("Status", column);
  ImGui::PushFont(app.fonts.small);
  // Green only while the bridge reports connected, grey otherwise.
  ImGui::PushStyleColor(ImGuiCol_Text, rgb(mcp_connected ? palette::kGreen : palette::kGreyText));
  ImGui::AlignTextToFramePadding();
  note_last_text(kSettingsPart, wrapped_label(mcp_status, ImGui::GetContentRegionAvail().x));
  ImGui::PopStyleColor();
  ImGui::PopFont();

  small_text(app, "Setup once: npx ostrel-mcp-bridge --setup — this app then shows up as browser#N.",
             rgb(palette::kGreyText));
}

void desktop_automation_section(FrameContext& frame, AppWindow& app, const Settings& settings) {
  section_heading(frame, app, "Desktop automation", "What a run shows on screen, and how to abort one.");
  // Overwritten from the snapshot every frame, so the box always shows the stored value; a click
  // is saved at once below instead of waiting for the form save.
  app.form_animations = settings.playDesktopAnimations;
  if (check_box("##animations", "Play desktop animations (border, search area, match marks, input cues)",
                app.form_animations)) {
    save_desktop_animations(*app.shared, app.form_animations);
  }

  const float column = grid_column(frame, {"Failsafe corner", "Macro folder"});
  grid_label("Failsafe corner", column);
  ImGui::SetNextItemWidth(frame.px(130.0f));
  if (ImGui::BeginCombo("##abort-corner", app.form_corner.c_str())) {
    for (const char* choice : kCornerChoices) {
      if (ImGui::Selectable(choice, app.form_corner == choice)) app.form_corner = choice;
    }
    ImGui::EndCombo();
  }
  note_last_item(kSettingsPart, app.form_corner);
  grid_label("Macro folder", column);
  // Stretches the field to the rest of the row less 4 points, and never narrower than one pixel.
  ImGui::SetNextItemWidth(std::max(1.0f, ImGui::GetContentRegionAvail().x - frame.px(4.0f)));
  const std::string hint = fitted_hint("empty = macros folder of the home folder");
  // Saved after trimming white space; as the hint says, empty has its own meaning.
  ImGui::InputTextWithHint("##macro-folder", hint.c_str(), &app.form_macro_dir);
  note_last_field(kSettingsPart, app.form_macro_dir, hint);

  small_text(app,
             "Move the mouse into the top-left screen corner to abort any run. Point the macro folder at the browser "
             "extension's hard-drive storage to share macros.",
             rgb(palette::kGreyText));
}

void extension_link_section(FrameContext& frame, AppWindow& app, const Settings& settings) {
  section_heading(frame, app, "Browser extension link",
                  "The Ostrel extension connects here to show status and run macros in this app; both read the same "
                  "settings files.");
  // Taken from the stored port, not the typed one, so this line follows the field only after a
  // save.
  const uint16_t link_port = extension_link_port(settings.mcpBridgePort);
  // At the top of the range the link cannot go one higher: it listens on the
  // bridge's own port, where the MCP link looks for the bridge.
  const std::string how = link_port == settings.mcpBridgePort
                              ? " — the bridge port itself, as no port lies above 65535: the two links clash; "
                                "choose a lower bridge port."
                              : " — always the bridge port + 1.";
  small_text(app, "Extension link port " + std::to_string(link_port) + how, rgb(palette::kDarkText));
}

void self_test_section(FrameContext& frame, AppWindow& app) {
  section_heading(frame, app, "Self-test / calibration",
                  "Measures what THIS machine's screen capture and input path really deliver (Windows/macOS read a "
                  "live framebuffer; a Wayland screencast is a laggy stream). Run once per machine; timing macros read "
                  "the results.");
  bool running = false;
  std::optional<Json> last_result;
  {
    // Both values are copied under the lock, which is released at the end of the block, so the
    // widgets below are drawn without holding it.
    auto self_test = app.shared->self_test.lock();
    running = self_test->running;
    last_result = self_test->last_result;
  }
  small_text(app, "Runs automatically on the first start; repeat after a display/GPU/compositor change.",
             rgb(palette::kGreyText));
  // Disabled while a run is in progress, so a second click cannot start a second self-test thread.
  ImGui::BeginDisabled(running);
  const char* run_text = running ? "running…" : "Run self-test (≈12 s, keep this window visible)";
  if (ImGui::Button(run_text)) start_selftest_thread(app.shared, app.exit);
  note_last_item(kSettingsPart, run_text);
  ImGui::EndDisabled();
  // A stored value without any summary figure gets the grey "No self-test result is stored." line.
  // A value with figures gets the dark summary, its verdict and the variable names. No stored
  // value draws nothing under the button.
  if (last_result && !holds_self_test_figures(*last_result)) {
    small_text(app, self_test_summary(*last_result), rgb(palette::kGreyText));
  } else if (last_result) {
    small_text(app, self_test_summary(*last_result), rgb(palette::kDarkText));
    small_text(app, json_field_text(*last_result, "verdict"), rgb(palette::kGreyText));
    small_text(app,
               "Macros read: osr.getVar('!CAPTURE_LAG_MS'), '!CAPTURE_GAP_MS', '!CAPTURE_FPS', '!CAPTURE_STALLS', "
               "'!INPUT_LAG_MS', '!LOOP_LAG_MS'",
               rgb(palette::kGreyText));
  }
}

void save_and_test_row(FrameContext& frame, AppWindow& app) {
  // The form is saved in the same frame as the click.
  if (look_button(frame, "##save-settings", "Save settings", filled_look(app, palette::kBlue, 0xFFFFFF, 120.0f))) {
    save_settings_form(app);
  }
  note_last_item(kSettingsPart, "Save settings");
  ImGui::SameLine();
  if (look_button(frame, "##test-overlay", "Test overlay", filled_look(app, 0xFFFFFF, palette::kDarkText, 110.0f))) {
    // Uses the corner in the form, even when it is not saved yet.
    start_overlay_test(app.shared, app.form_corner);
  }
  note_last_item(kSettingsPart, "Test overlay");
  // The note stays shown until the next save replaces it.
  if (!app.save_note.empty()) {
    ImGui::SameLine();
    ImGui::PushFont(app.fonts.small);
    ImGui::PushStyleColor(ImGuiCol_Text, rgb(save_note_failed(app.save_note) ? palette::kRed : palette::kGreen));
    ImGui::AlignTextToFramePadding();
    note_last_text(kSettingsPart, wrapped_label(app.save_note, ImGui::GetContentRegionAvail().x));
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
}

void paths_lines(AppWindow& app) {
  // Resolved again each frame, so the paths follow any change to the home folder.
  const auto home = resolve_home_dir();
  small_fitted_text(app, "Settings file: " + to_utf8_lossy((home / "settings.json").native()) +
                             " — shared with the browser extension; edit it by hand, both programs reload it. Keys: " +
                             to_utf8_lossy((home / "keys.json").native()));
  small_fitted_text(
      app, "Home folder: " + to_utf8_lossy(home.native()) + " · data folder: " + to_utf8_lossy(data_dir().native()));
}

void settings_page(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected) {
  // One copy for the whole frame, so every section reads the same settings.
  const Settings settings = settings_snapshot(*app.shared);
  help_row(frame, app);
  space(frame, 8.0f);
  mcp_bridge_section(frame, app, mcp_status, mcp_connected);
  space(frame, 8.0f);
  desktop_automation_section(frame, app, settings);
  space(frame, 8.0f);
  extension_link_section(frame, app, settings);
  space(frame, 8.0f);
  self_test_section(frame, app);
  space(frame, 8.0f);
  section_heading(frame, app, "AI (osr.ai.ask / osr.ai.find)", "");
  small_text(app,
             "Provider: " + describe_ai_provider(resolve_ai_provider(settings)) +
                 " — from settings.json + keys.json in the home folder (edit there, or push from the extension).",
             rgb(palette::kDarkText));
  space(frame, 12.0f);
  save_and_test_row(frame, app);
  space(frame, 8.0f);
  paths_lines(app);
}

// Runs on its own thread. The shared_ptr copied into the lambda keeps the shared state alive
// through the wait.
void overlay_test_thread(const std::shared_ptr<SharedState>& shared) {
  shared->clock->sleep_for(kOverlayTestHold);
  overlay_hide_all();
  append_log(*shared, "info", "overlay test done");
}

}  // namespace

// " +8080 " gives 8080. "8080x" and "-1" are refused at the character check, and "70000" at the
// fifth digit. "0" gets through the loop, and whether it is kept is decided by usable_bridge_port.
std::optional<uint16_t> parse_bridge_port(std::string_view text) {
  std::string_view digits = trim_text(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the value small, so an endless string of digits stops at its
    // sixth digit instead of overflowing. Leading zeros such as "0080" still parse as 80.
    if (value > 65535) return std::nullopt;
  }
  // What the settings reader would not use is refused, so that the file and
  // the running links agree.
  if (!usable_bridge_port(value)) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string json_field_text(const Json& value, std::string_view key) {
  const Json* field = json_member(value, key);
  if (field == nullptr) return "-";
  if (field->is_string()) return field->get<std::string>();
  // Numbers, booleans, arrays and objects are written as compact JSON text, so a number stays
  // unquoted.
  return to_compact_json(*field);
}

bool holds_self_test_figures(const Json& result) {
  return std::any_of(std::begin(kSummaryKeys), std::end(kSummaryKeys),
                     [&](std::string_view key) { return json_member(result, key) != nullptr; });
}

std::string self_test_summary(const Json& result) {
  if (!holds_self_test_figures(result)) return "No self-test result is stored.";
  // Each missing key shows as "-" in the line, not as an error.
  auto f = [&](std::string_view key) { return json_field_text(result, key); };
  return "last run " + f("at") + " (" + f("os") + "): capture " + f("capture_fps") + " fps, frame gap p90 " +
         f("gap_p90_ms") + " ms, capture lag " + f("capture_lag_ms") + " ms, stalls>50ms " + f("stalls_gt50") +
         ", input lag " + f("input_lag_ms") + " ms, key→pixel " + f("round_trip_ms") + " ms, dropped keys " +
         f("dropped_keys");
}

void save_settings_form(AppWindow& app) {
  // The port is parsed before the lock is taken, so a bad port leaves the shared settings and the
  // file untouched.
  const std::optional<uint16_t> port = parse_bridge_port(app.form_port_text);
  if (!port) {
    app.save_note = std::string(kSaveFailed) + "bridge port must be a number from 1 to 65535";
    return;
  }
  // The lock stays held to the end of the function, across the field copies and save_settings, so
  // other threads never see a half-copied form.
  auto settings = app.shared->settings.lock();
  settings->mcpBridgeEnabled = app.form_mcp_enabled;
  settings->mcpBridgePort = *port;
  settings->playDesktopAnimations = app.form_animations;
  settings->macroDir = std::string(trim_text(app.form_macro_dir));
  settings->failsafeCorner = app.form_corner;
  const Status saved = save_settings(*settings);
  // Either "saved" or kSaveFailed followed by the save error's text.
  app.save_note = saved ? std::string("saved") : kSaveFailed + saved.error().text();
}

bool save_note_failed(std::string_view note) { return note.starts_with(kSaveFailed); }

void save_desktop_animations(SharedState& shared, bool on) {
  // Saved while holding the lock, but logged only after the lock is released.
  Status saved;
  {
    auto settings = shared.settings.lock();
    settings->playDesktopAnimations = on;
    saved = save_settings(*settings);
  }
  if (!saved) {
    append_log(shared, "error", "settings not saved: " + saved.error().text());
  } else {
    append_log(shared, "status", on ? "desktop animations ON" : "desktop animations OFF");
  }
}

void toggle_test_targets(AppWindow& app) {
  // Showing makes a fresh set of squares, clears the typed text and publishes them. Hiding removes
  // "!TEST_TARGETS", so macros see the variable only while the strip is shown.
  app.test_targets_shown = !app.test_targets_shown;
  if (app.test_targets_shown) {
    app.test_targets = fresh_test_targets();
    app.typed_text.clear();
    publish_test_targets(app);
  } else {
    remove_variable(*app.shared, "!TEST_TARGETS");
  }
}

void start_overlay_test(const std::shared_ptr<SharedState>& shared, const std::string& corner) {
  overlay_show_display_border();
  // Fixed sample shapes, one of each request kind, in screen coordinates.
  overlay_show_search_area(Json{{"x", 200.0}, {"y", 200.0}, {"width", 400.0}, {"height", 250.0}});
  overlay_show_match_marks({MarkRect{250, 250, 120, 40}, MarkRect{420, 300, 60, 60}}, "#E11D48", 2000);
  overlay_show_input_cue("click", "#FF6A00", 300, 300);
  // The host knows only real corners; "off" means no corner to mark.
  if (corner != "off") overlay_show_corner_marker(corner);
  // The thread is what hides the overlay again after kOverlayTestHold.
  if (auto started = start_named_thread("overlay-test", [shared] { overlay_test_thread(shared); }); !started) {
    // Without the thread nothing would take the test overlay down.
    overlay_hide_all();
    append_log(*shared, "error", "overlay test: cannot start its thread: " + started.error().text());
  }
}

void start_selftest_thread(const std::shared_ptr<SharedState>& shared, std::stop_token exit) {
  // The result of run_selftest is discarded here. The stop token is copied into the thread and
  // passed to run_selftest.
  if (auto started = start_named_thread("self-test", [shared, exit] { (void)run_selftest(*shared, exit); }); !started) {
    append_log(*shared, "error", "self-test: cannot start its thread: " + started.error().text());
  }
}

void settings_panel(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected) {
  // Fills the space that is left and draws no background, so the page scrolls on its own inside
  // the tab.
  ImGui::BeginChild("##settings-page", ImGui::GetContentRegionAvail(), false, ImGuiWindowFlags_NoBackground);
  if (app.scroll_reset) {
    // Takes effect when the page is next laid out, so that frame comes at once.
    ImGui::SetScrollY(0.0f);
    app.scroll_reset = false;
    frame.request_repaint();
  }
  settings_page(frame, app, mcp_status, mcp_connected);
  ImGui::EndChild();
}

}  // namespace ostrel
