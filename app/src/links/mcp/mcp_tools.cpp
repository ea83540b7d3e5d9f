/*
 * Dispatches MCP tool calls by exact name through a constant table of handlers and runs each call
 * on a worker that records it among the active calls in the shared state, runs it, removes the
 * record and sends the result text through the session's result channel. run_macro picks one of
 * two paths: it starts a counted desktop run, or it hands the macro to the last play-capable
 * browser client. Either way it then waits for the run and reports its log. screenshot captures
 * the desktop into a file of its own, publishes that file over the shared one and returns a scaled
 * PNG as base64.
 */
#include "links/mcp/mcp_tools.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "capture/capture_files.h"
#include "common/base64.h"
#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "png/png_codec.h"
#include "links/mcp/authoring_guide.h"
#include "links/mcp/macro_tools.h"
#include "links/mcp/result_channel.h"
#include "resize/resize.h"
#include "runtime/macro_run.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

constexpr std::string_view kAlreadyRunning =
    "a macro is already running — run_status shows it; wait or stop it in the app";
constexpr std::string_view kNothingToRun = "nothing to run: pass {script} or {macro}, or open a macro first";
constexpr std::string_view kBrowserNeeded =
    "this script runs in the browser (\"use browser\" directive, or a plain .js macro name), but no Ostrel side "
    "panel is connected to this app — open the Ostrel panel in the browser, or send run_macro to the browser "
    "connection (select_browser). Desktop-tier scripts carry \"use desktop-app\" or a .d.js name.";
constexpr std::string_view kInlineRunName = "mcp-inline";
constexpr uint32_t kShotMaxWidth = 1600;

using Hooks = McpToolHooks;
using StatePtr = std::shared_ptr<SharedState>;

// Points into `args`, so it lives only as long as `args`; null when the key is absent or the value
// is not a string, which lets callers test it inside an if.
const std::string* string_arg(const Json& args, std::string_view key) {
  const Json* value = json_member(args, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A whole, non-negative JSON number clamped to [low, high]; none for anything else.
std::optional<uint64_t> count_arg(const Json& args, std::string_view key, uint64_t low, uint64_t high) {
  const Json* value = json_member(args, key);
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Negative signed values are ruled out here because get<uint64_t> would wrap -5 into a huge
  // number that then clamps to `high` instead of being rejected.
  if (!value->is_number_unsigned() && value->get<int64_t>() < 0) return std::nullopt;
  // With bounds 1000..40000, a log_limit of 50 becomes 1000 and 99999 becomes 40000; a missing or
  // non-integer value leaves the caller's default.
  return std::clamp(value->get<uint64_t>(), low, high);
}

ToolResult run_macro_tool(const StatePtr& shared, const Json& args, const Hooks& hooks) {
  SharedState& state = *shared;
  // This check and the start below are separate steps, so a run started in between is still
  // refused by start_counted_macro_run.
  if (state.engine_running.load() || browser_run_active(state)) return ToolResult::failure(std::string(kAlreadyRunning));
  const uint64_t log_limit = count_arg(args, "log_limit", 1000, 40000).value_or(kDefaultLogLimit);

  std::string source;
  std::string run_name;
  // Sources are tried in order: "script" wins over "macro" when both are given, and the open
  // editor text is used only when neither is.
  if (const std::string* script = string_arg(args, "script")) {
    source = *script;
    run_name = kInlineRunName;
  } else if (const std::string* macro = string_arg(args, "macro")) {
    run_name = with_js_ending(*macro);
    auto text = read_file_string(macro_path(run_name));
    // A file that cannot be read and one that is not valid UTF-8 both report that no macro has
    // that name.
    if (!text || !is_valid_utf8(*text)) return ToolResult::failure(no_macro_named_error(*macro));
    source = std::move(text.value());
  } else {
    EditorState editor = state.editor_state.copy();
    if (trim_text(editor.macro_text).empty()) return ToolResult::failure(std::string(kNothingToRun));
    source = std::move(editor.macro_text);
    // Editor text that has no name runs under the name "editor".
    run_name = editor.macro_name.empty() ? std::string("editor") : std::move(editor.macro_name);
  }

  // The sequence number is taken before the run starts, so the report shows only log entries this
  // run wrote, the ones numbered above it.
  const uint64_t log_start = state.log_seq.load();
  const MacroDirective directive = detect_macro_directive(source);
  // Examples: a "use desktop-app" directive always runs on the desktop. With no directive, an
  // inline script or a macro named "Foo.D.JS" (lower-cased to end in ".d.js") runs on the desktop,
  // while "foo.js" goes to the browser.
  const bool desktop = directive == MacroDirective::Desktop ||
                       (directive == MacroDirective::None &&
                        (run_name == kInlineRunName || ascii_lower(run_name).ends_with(".d.js")));
  if (desktop) {
    auto serial = start_counted_macro_run(shared, run_name, std::move(source), Json::object(), Json::object(),
                                          std::nullopt);
    if (!serial) return ToolResult::failure("a macro is already running");
    // With a serial the wait follows this particular run and reports its own outcome.
    return wait_run_and_report(state, log_start, log_limit, *serial, hooks.run_wait);
  }

  const auto client = last_play_capable_client(state);
  if (!client) return ToolResult::failure(std::string(kBrowserNeeded));
  const bool inline_script = run_name == kInlineRunName;
  // Only an inline script carries its source; a named macro is sent by name alone.
  send_macro_to_browser(state, *client, run_name, inline_script ? std::optional(source) : std::nullopt);
  // Without a serial the wait ends when both the engine and the browser run flags clear.
  return wait_run_and_report(state, log_start, log_limit, std::nullopt, hooks.run_wait);
}

ToolResult run_status_tool(const StatePtr& state, const Json& args, const Hooks&) {
  // The line count is clamped to 1..100; when it is missing or not a whole number,
  // kDefaultStatusLines is used.
  return ToolResult::success(run_status_report(*state, count_arg(args, "lines", 1, 100).value_or(kDefaultStatusLines)));
}

// The largest size that keeps the aspect ratio within kShotMaxWidth wide.
std::pair<uint32_t, uint32_t> shot_size(uint32_t width, uint32_t height) {
  if (width <= kShotMaxWidth) return {width, height};
  // The height box is floored so the rounded height cannot pass it. For 2560x1081: box =
  // floor(675.625) = 675, factor = min(0.625, 0.6244) = 0.6244, giving 1599x675.
  const double box_height = std::floor(double(height) * kShotMaxWidth / width);
  const double factor = std::min(double(kShotMaxWidth) / width, box_height / height);
  const auto scaled = [factor](uint32_t side) {
    // The floor of 1 keeps a very thin image from scaling a side to zero pixels.
    return static_cast<uint32_t>(std::max(1.0, std::round(side * factor)));
  };
  return {scaled(width), scaled(height)};
}

// The capture file of one call, beside the shared one under a marked
// temporary name of its own; gone with the object unless renamed.
class ShotFile {
 public:
  ShotFile() : folder_(data_dir()), own_(folder_ / temporary_name_beside(kShotName)) {}
  ~ShotFile() {
    std::error_code ignored;
    // Errors are ignored: after publish() the temporary file no longer exists, and a failed
    // removal must not escape a destructor.
    std::filesystem::remove(own_, ignored);
  }
  ShotFile(const ShotFile&) = delete;
  ShotFile& operator=(const ShotFile&) = delete;

  const std::filesystem::path& own() const { return own_; }
  // Puts the call's file in the shared one's place, whole.
  Status publish() {
    std::error_code ec;
    // A rename inside one folder replaces the target in one step, so readers of mcp_shot.png see
    // either the old file or the new one.
    std::filesystem::rename(own_, folder_ / kShotName, ec);
    if (ec) return os_error(ec.value());
    return {};
  }

 private:
  static constexpr std::string_view kShotName = "mcp_shot.png";
  std::filesystem::path folder_;
  std::filesystem::path own_;
};

// Each call captures into a file of its own and reads its own picture back
// from there, then renames that file onto the shared one: calls at once
// neither read a picture that another call is writing nor leave the shared
// file half-written for anyone.
ToolResult screenshot_tool(const StatePtr&, const Json&, const Hooks&) {
  ShotFile file;
  DesktopCapture capture;
  capture.path = file.own().string();
  if (auto captured = capture_desktop(capture); !captured) return ToolResult::failure(captured.error().text());

  auto bytes = read_file_bytes(file.own());
  if (!bytes) return ToolResult::failure(bytes.error().text());
  // The shared file is published before decoding, so it holds the full-size capture even if
  // decoding or re-encoding then fails.
  if (auto published = file.publish(); !published) return ToolResult::failure(published.error().text());
  auto image = decode_png(*bytes, PixelLayout::Rgb);
  if (!image) return ToolResult::failure(image.error().text());

  const auto [width, height] = shot_size(image->width, image->height);
  if (width != image->width || height != image->height) {
    // The 3 channels match the Rgb layout the PNG was decoded into.
    image->pixels = resize_pixels(image->pixels, image->width, image->height, 3, width, height, ResizeFilter::Triangle);
  }
  auto png = encode_png(image->pixels, width, height, PixelLayout::Rgb, dpi_to_pixels_per_metre(kScreenShotDpi));
  if (!png) return ToolResult::failure(png.error().text());
  return ToolResult::success("Desktop screenshot " + std::to_string(width) + "x" + std::to_string(height) +
                                 " (scaled from the full display).",
                             base64_encode(*png));
}

// A tool with `listed` false can still be called by name; it is only left out of the unknown-tool
// text.
struct Tool {
  std::string_view name;
  ToolResult (*run)(const StatePtr&, const Json& args, const Hooks&);
  bool listed;  // named in the unknown-tool text
};

// mcp_tool_call scans this table in order and runs the first entry whose name matches.
constexpr Tool kTools[] = {
    {"run_macro", run_macro_tool, true},
    {"run_status", run_status_tool, true},
    {"list_macros", [](const StatePtr&, const Json&, const Hooks&) { return list_macros_tool(); }, true},
    {"open_macro", [](const StatePtr& s, const Json& a, const Hooks&) { return open_macro_tool(*s, a); }, true},
    {"get_macro", [](const StatePtr& s, const Json&, const Hooks&) { return get_macro_tool(*s); }, true},
    {"set_macro", [](const StatePtr& s, const Json& a, const Hooks&) { return save_macro_tool(*s, a, false); }, true},
    {"create_macro", [](const StatePtr& s, const Json& a, const Hooks&) { return save_macro_tool(*s, a, true); }, true},
    {"delete_macro", [](const StatePtr&, const Json& a, const Hooks&) { return delete_macro_tool(a); }, true},
    {"screenshot", screenshot_tool, true},
    {"get_authoring_guide",
     [](const StatePtr&, const Json&, const Hooks&) { return ToolResult::success(std::string(mcp_authoring_guide())); },
     true},
    {"get_ai_settings",
     [](const StatePtr&, const Json&, const Hooks&) {
       return ToolResult::success(to_compact_json(Json{{"app", "ostrel-desktop-app"},
                                                       {"cv_scope", "desktop"},
                                                       {"note", "no AI provider in the desktop app"}}));
     },
     false},
};

std::string unknown_tool_text(std::string_view tool) {
  std::string names;
  for (const Tool& t : kTools) {
    if (!t.listed) continue;
    if (!names.empty()) names += ", ";
    names += t.name;
  }
  return "tool '" + std::string(tool) + "' is not available in the Ostrel desktop app (desktop automation only: " +
         names + ")";
}

}  // namespace

std::string no_macro_named_error(std::string_view name) { return "no macro named '" + std::string(name) + "'"; }

ToolResult mcp_tool_call(const std::shared_ptr<SharedState>& state, std::string_view tool, const Json& args,
                         const McpToolHooks& hooks) {
  for (const Tool& t : kTools) {
    // The comparison is exact and case-sensitive, so "Screenshot" falls through to the
    // unknown-tool text.
    if (t.name == tool) return t.run(state, args, hooks);
  }
  return ToolResult::failure(unknown_tool_text(tool));
}

// The job is taken by value, so the worker owns its arguments and its channel reference for the
// whole call.
void mcp_tool_call_worker(ToolCallJob job) {
  SharedState& state = *job.state;
  uint64_t call_id = 0;
  {
    auto calls = state.mcp_calls.lock();
    // Ids start at 1 and rise with each call, so the erase below removes only this call's entry
    // even when two calls share the same "{client}: {tool}" label.
    call_id = ++calls->next_id;
    calls->calls.push_back(ActiveToolCall{call_id, job.client_name + ": " + job.tool});
  }
  // No hooks are passed, so the run wait uses the default steady clock.
  const ToolResult result = mcp_tool_call(job.state, job.tool, job.args);
  {
    auto calls = state.mcp_calls.lock();
    std::erase_if(calls->calls, [call_id](const ActiveToolCall& c) { return c.id == call_id; });
  }
  job.results->send(tool_result_text(job.id, job.id_text, result));
}

}  // namespace ostrel
