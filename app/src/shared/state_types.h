#pragma once
// Records kept in the shared application state on behalf of the macro
// runtime, the extension and MCP links, the window, the self-test and the
// visual compatibility chart.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace ostrel {

using MonotonicTime = std::chrono::steady_clock::time_point;

// The macro open in the window's editor.
struct EditorState {
  std::string macro_name;
  std::string macro_text;
  bool dirty = false;
  // The file the text came from when that is not the macro folder's file of
  // the name (a "--run" file from anywhere); empty otherwise.
  std::filesystem::path outside_file{};
};

// A macro that the window or the MCP link handed to the browser extension
// and that has not reported back.
struct BrowserRun {
  std::string run_id;  // "app-{wall-clock ms}"
  std::string macro_name;
  uint64_t connection_id = 0;
};

// One admitted extension connection.
struct ExtClient {
  std::string label;
  uint64_t client_id = 0;
  bool can_play_browser_macros = false;
};

// A message waiting for one extension connection.
struct OutboxMessage {
  uint64_t client_id = 0;
  Json message;
};

// The extension "macro_call" that the current run answers.
struct MacroCallInfo {
  std::string call_id;
  std::string macro_name;
  uint64_t client_id = 0;
};

// A finished macro call waiting to be delivered to its client.
struct MacroCallResult {
  uint64_t client_id = 0;
  Json message;  // the "macro_call_done" message
};

// Result of the last run.
struct RunOutcome {
  enum class Kind { None, Succeeded, Failed };
  Kind kind = Kind::None;
  std::string message;

  static RunOutcome none() { return {}; }
  static RunOutcome succeeded(std::string message) { return {Kind::Succeeded, std::move(message)}; }
  static RunOutcome failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  bool operator==(const RunOutcome&) const = default;
};

// The bookkeeping of the current or last run (a desktop run or a macro
// handed to the browser). Its parts change together, so they live under one
// lock: no reader sees a new run name with the last run's outcome.
struct RunRecord {
  std::string name;                         // the run name; kept after the run ends
  std::optional<MonotonicTime> started_at;  // the latest run start; never cleared
  RunOutcome outcome;                       // none from admission until the end
  Json macro_result;                        // null until the macro sets it
  std::optional<MacroCallInfo> macro_call;  // the extension call the run answers
  uint64_t serial = 0;                      // the desktop run's serial number; 0 before the first
  bool end_logged = false;                  // the run's end line is written (by the run, or for it)
};

// The outcome of one finished run, by the run's serial number.
struct FinishedRun {
  uint64_t serial = 0;
  RunOutcome outcome;
};

// The one outstanding browser-macro call of a desktop run.
struct PendingBrowserCall {
  std::string call_id;
  uint64_t client_id = 0;
  std::optional<Json> answer;
};

// An MCP tool call in progress.
struct ActiveToolCall {
  uint64_t id = 0;
  std::string label;
};

// The MCP tool calls in progress and the id of the next one.
struct McpCalls {
  std::vector<ActiveToolCall> calls;
  uint64_t next_id = 0;
};

// Where the last finder result was captured.
struct FindCapture {
  Json capture_id;       // null until a finder reports one
  Json capture_time_ms;  // null until a finder reports one
};

struct ScreenPoint {
  double x = 0.0;
  double y = 0.0;
};

// One frame of the self-test's beacon strip as the window painted it.
struct BeaconPaint {
  uint32_t pos = 0;  // points from the strip's left edge
  MonotonicTime painted_at{};
};

// The capture and input self-test.
struct SelfTestState {
  std::string phase;
  std::vector<BeaconPaint> paints;
  std::optional<MonotonicTime> key_seen_at;
  std::optional<Json> last_result;
  uint64_t frame_counter = 0;
  float pixels_per_point = 0.0f;
  bool running = false;
  // A run is choosing its colour, before `running` is set: a second run is
  // refused then too.
  bool choosing_colour = false;
  // The self-test that the start runs has not yet ended and published its
  // values; a "--run" start waits for it.
  bool startup_pending = false;
  bool flip = false;
  std::array<uint8_t, 3> beacon_rgb{};
};

// The visual compatibility chart request; runs are refused while `expiry`
// lies in the future.
struct VisualChartState {
  std::string error;
  std::optional<MonotonicTime> expiry;
  uint64_t owner = 0;
  uint64_t frames_drawn = 0;
  uint32_t nonce = 0;
  float scale = 0.0f;
};

// Text that the window shows on behalf of runs (a Logs tab's row, the run
// line, the editor's lines): where it stands on the screen, in pixels, and
// its rows as drawn. A text search finds it there too and must not take it
// for what it awaits.
struct ShownText {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  std::vector<std::string> rows;
  // When the window stopped drawing it; none while it draws it. A capture
  // taken before then may still show it.
  std::optional<MonotonicTime> gone_at;
};

// The window's echoes of what runs said: what its last frame drew, and what
// earlier frames drew there or elsewhere (a row scrolled away, a tab left),
// for a while.
struct WindowEchoes {
  std::vector<ShownText> areas;
  // The window's X11 id, which tells whether another window covers it; 0
  // while it is unknown.
  uint32_t x11_window = 0;
};

// Lets any thread reach the application window through the GUI toolkit.
class GuiContextHandle {
 public:
  virtual ~GuiContextHandle() = default;
  // Asks the window for a new frame soon.
  virtual void request_repaint() = 0;
  // Leaves the minimised state and brings the window to the front.
  virtual void bring_to_front() = 0;
};

}  // namespace ostrel
