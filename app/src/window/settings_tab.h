#pragma once
// The Settings tab: a scrolling page with the form that edits the settings,
// the bridge and link ports, the self-test, the AI provider, the overlay test
// and the paths of the settings files. The form edits copies held in the
// window's record; "Save settings" writes them, except the animation switch,
// which is saved on its click.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"
#include "window/window_runner.h"

namespace ostrel {

struct AppWindow;
struct SharedState;

void settings_panel(FrameContext& frame, AppWindow& app, const std::string& mcp_status, bool mcp_connected);

// The bridge port as typed: white space around it ignored, an optional "+",
// then decimal digits with a value from 1 to 65535. None for anything else.
std::optional<uint16_t> parse_bridge_port(std::string_view text);

// A key of a JSON object as text: a string as it is, any other value as
// compact JSON; "-" when the value is not an object or lacks the key.
std::string json_field_text(const Json& value, std::string_view key);

// Whether a stored self-test value holds any of the figures of the "last
// run" line.
bool holds_self_test_figures(const Json& result);

// The "last run …" line of a stored self-test result; "No self-test result
// is stored." for a value without any of its figures.
std::string self_test_summary(const Json& result);

// "Save settings": copies the form into the shared settings and saves them,
// then sets the save note. A port that does not read as a number is refused
// before anything changes.
void save_settings_form(AppWindow& app);

// True for a save note that reports a failure.
bool save_note_failed(std::string_view note);

// The animation switch, saved at once and logged.
void save_desktop_animations(SharedState& shared, bool on);

// "Show test targets" / "Hide test targets".
void toggle_test_targets(AppWindow& app);

// "Test overlay": one of each overlay request (no corner marker for the
// corner "off"), then a thread that hides the overlay 2.5 s later and logs
// "overlay test done".
void start_overlay_test(const std::shared_ptr<SharedState>& shared, const std::string& corner);

// "Run self-test": runs the self-test on a thread of its own.
void start_selftest_thread(const std::shared_ptr<SharedState>& shared, std::stop_token exit);

}  // namespace ostrel
