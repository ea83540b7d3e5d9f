/*
 * Maps the operation name of a macro's bridge call to its handler and runs it. A constexpr table
 * lists each operation as either a desktop one with a handler or a browser-only one, which is
 * refused with a text naming the browser call. Lookups binary-search a copy of the table sorted by
 * name, built on first use. Parameter text is parsed into JSON before dispatch; a parse failure
 * becomes a call-naming error, or the stop error when a stop is pending. A stop pending when
 * dispatch starts runs no handler.
 */
#include "runtime/bridge_dispatch.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/json_reader.h"
#include "runtime/ops_ai.h"
#include "runtime/ops_browser.h"
#include "runtime/ops_files.h"
#include "runtime/ops_input.h"
#include "runtime/ops_ocr.h"
#include "runtime/ops_open.h"
#include "runtime/ops_pixels.h"
#include "runtime/ops_program.h"
#include "runtime/ops_visual.h"
#include "runtime/ops_wait.h"
#include "runtime/ops_window.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

// Desktop entries carry a handler and an empty browser call.
constexpr BridgeOp desktop(std::string_view name, BridgeOpHandler handler) {
  return BridgeOp{name, BridgeOpKind::Desktop, {}, handler};
}

// Browser-only entries have no handler; `call` only feeds the refusal text.
constexpr BridgeOp browser_only(std::string_view name, std::string_view call) {
  return BridgeOp{name, BridgeOpKind::BrowserOnly, call, nullptr};
}

// The order here only groups families; lookups go through operations_by_name, so an entry can sit
// anywhere.
constexpr std::array kOperations = {
    // desktop input
    desktop("tClick", op_t_click), desktop("tDown", op_t_down), desktop("tUp", op_t_up), desktop("tMove", op_t_move),
    desktop("tType", op_t_type), desktop("tWheel", op_t_wheel), desktop("keyDown", op_key_down),
    desktop("keyUp", op_key_up),
    // window and application
    desktop("windowFocus", op_window_focus), desktop("windowMove", op_window_move),
    desktop("windowResize", op_window_resize), desktop("windowRect", op_window_rect),
    desktop("windowMinimize", op_window_minimize), desktop("appFocus", op_app_focus), desktop("appRun", op_app_run),
    desktop("appVersion", op_app_version), desktop("open", op_open), desktop("run", op_run),
    desktop("banner", op_banner), desktop("selfTest", op_self_test), desktop("macroResult", op_macro_result),
    desktop("offsetTrace", op_offset_trace), desktop("screenshot", op_screenshot),
    // visual finders
    desktop("imageSearch", op_image_search), desktop("colorSearch", op_color_search),
    // stillness wait
    desktop("waitStill", op_wait_still),
    // pixels, last capture, desktop shots
    desktop("pixels", op_pixels), desktop("lastCapture", op_last_capture), desktop("shotArea", op_shot_area),
    desktop("shotDesktop", op_shot_desktop),
    // OCR
    desktop("textSearch", op_text_search), desktop("ocrRead", op_ocr_read),
    // files folder, text files, clipboard
    desktop("filesList", op_files_list), desktop("filesExists", op_files_exists),
    desktop("filesRemove", op_files_remove), desktop("textRead", op_text_read), desktop("textWrite", op_text_write),
    desktop("clipboardRead", op_clipboard_read), desktop("clipboardWrite", op_clipboard_write),
    // AI
    desktop("aiAsk", op_ai_ask), desktop("aiFind", op_ai_find),
    desktop("aiComputerUse", op_ai_computer_use),
    // cross-runtime call
    desktop("browserRun", op_browser_run),
    // the browser tier, which this program does not serve
    browser_only("bClick", "osr.browser.click"),
    browser_only("bDown", "osr.browser.down"),
    browser_only("bUp", "osr.browser.up"),
    browser_only("bMove", "osr.browser.hover"),
    browser_only("bType", "osr.browser.type"),
    browser_only("bWheel", "osr.browser.mouse.wheel"),
    browser_only("bKey", "osr.browser.keyboard.down/up"),
    browser_only("eval", "osr.evaluate"),
    browser_only("domCheck", "osr.page.setChecked"),
    browser_only("domClickAt", "osr.page.click"),
    browser_only("domClickLocator", "osr.page.click"),
    browser_only("domScrollIntoView", "scrollIntoViewIfNeeded"),
    browser_only("domSelect", "osr.page.selectOption"),
    browser_only("domType", "osr.page.fill"),
    browser_only("domTypeAt", "osr.page.fill"),
    browser_only("tabsList", "osr.tabs.list"),
    browser_only("tabsOpen", "osr.tabs.open"),
    browser_only("tabsClose", "osr.tabs.close"),
    browser_only("tabsSelect", "osr.tabs.select"),
    browser_only("shotPage", "osr.shot.page"),
    browser_only("shotElement", "osr.shot.element"),
    browser_only("shotViewport", "osr.shot.viewport"),
    browser_only("elementSearch", "osr.findElements"),
    browser_only("download", "osr.download"),
    browser_only("downloadArm", "osr.download"),
    browser_only("downloadWait", "osr.download"),
    browser_only("downloadDisarm", "osr.download"),
    browser_only("exportToDownloads", "osr.files.exportToDownloads"),
};

// Evaluated at compile time by the static_assert below, so a desktop entry with a null handler
// fails the build instead of reaching dispatch_bridge_op.
constexpr bool every_desktop_operation_has_a_handler() {
  for (const BridgeOp& op : kOperations) {
    if (op.kind == BridgeOpKind::Desktop && op.handler == nullptr) return false;
  }
  return true;
}
// A sanitizer build makes a function's address a value known only at run
// time; the ordinary build checks the table.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
static_assert(every_desktop_operation_has_a_handler());
#endif

// Kept unsorted; is_quiet_bridge_op searches it linearly, so the order does not matter.
constexpr std::array<std::string_view, 15> kQuietOperations = {
    "tUp",         "tType",       "tMove",       "tDown",      "keyUp",       "appRun",     "pixels", "tClick",
    "keyDown",     "waitStill",   "browserRun",  "macroResult", "lastCapture", "colorSearch", "offsetTrace",
};

// The table sorted by name, for lookups.
const std::vector<const BridgeOp*>& operations_by_name() {
  // A function-local static, so C++ runs this initialisation exactly once even with concurrent
  // first callers; the pointers stay valid because kOperations has static storage.
  static const std::vector<const BridgeOp*> sorted = [] {
    std::vector<const BridgeOp*> ops;
    for (const BridgeOp& op : kOperations) ops.push_back(&op);
    std::sort(ops.begin(), ops.end(), [](const BridgeOp* a, const BridgeOp* b) { return a->name < b->name; });
    return ops;
  }();
  return sorted;
}

const BridgeOp* find_operation(std::string_view name) {
  const auto& ops = operations_by_name();
  // The comparator takes the element first, as lower_bound requires, giving the first name not
  // below `name`; e.g. "tU" lands on "tUp", which differs, so the check below answers null.
  auto it = std::lower_bound(ops.begin(), ops.end(), name,
                             [](const BridgeOp* op, std::string_view n) { return op->name < n; });
  return it != ops.end() && (*it)->name == name ? *it : nullptr;
}

std::string unknown_operation_text(std::string_view op) {
  return "unknown osr bridge op '" + std::string(op) +
         "' — no such osr call in this app version (update the desktop app and the browser extension together)";
}

std::string browser_refusal_text(SharedState& state, std::string_view call) {
  // The clause about a connected extension appears only when last_play_capable_client finds such a
  // client in `state`.
  const bool can_play = last_play_capable_client(state).has_value();
  return std::string(call) +
         " needs the browser — it is a browser call (page, DOM, tabs) and this desktop app runs the desktop tier "
         "only (osr.desktop.*, findColors/waitStill/ocr.read with scope 'desktop', osr.text/files, osr.window.*). "
         "Play this macro from the Ostrel side panel in the browser" +
         (can_play ? std::string(" (the extension is connected and can play it)") : std::string()) +
         "; if it carries a 'use desktop-app' directive or a .d.js name, remove that so Play picks the browser";
}

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const BridgeOp> bridge_operations() { return kOperations; }

bool is_quiet_bridge_op(std::string_view op) {
  return std::find(kQuietOperations.begin(), kQuietOperations.end(), op) != kQuietOperations.end();
}

namespace {

Result<Json> params_or_error(BridgeContext& context, std::string_view op, Result<Json> params) {
  if (params) return params;
  // A parse failure while a stop is pending is reported as the stop itself, so the caller gets the
  // stop marker rather than a JSON error text; otherwise the reader's error is kept as the cause.
  if (context.state->stop_requested.load()) return stop_error();
  return Error::bad_json("osr " + std::string(op) + ": cannot read the call's arguments (" + params.error().text() + ")")
      .because(params.error());
}

// Smaller texts go through the reader's kept buffers, whose copy costs less
// than a fresh reader's set-up.
constexpr size_t kReadInPlaceFrom = 64 * 1024;

}  // namespace

Result<Json> read_bridge_params(BridgeContext& context, std::string_view op, std::string_view text) {
  return params_or_error(context, op, parse_json_message(text, kScriptJsonRefusedDepth));
}

Result<Json> read_bridge_params_padded(BridgeContext& context, std::string_view op, std::string_view text) {
  // A 65535-byte text goes the ordinary way; one of 65536 bytes or more is read where it lies by a
  // fresh JsonMessageReader, which relies on the padding the caller promises.
  if (text.size() < kReadInPlaceFrom) return read_bridge_params(context, op, text);
  return params_or_error(context, op, JsonMessageReader().read_padded(text, kScriptJsonRefusedDepth));
}

Result<Json> dispatch_bridge_op(BridgeContext& context, std::string_view op, const Json& params) {
  // Checked before the lookup, so even an unknown name reports the stop.
  if (context.state->stop_requested.load()) return stop_error();
  const BridgeOp* found = find_operation(op);
  if (found == nullptr) return Error::not_found(unknown_operation_text(op));
  // Browser-only names are found, then refused as invalid, which keeps them apart from unknown
  // names, which are not-found errors.
  if (found->kind == BridgeOpKind::BrowserOnly) {
    return Error::invalid(browser_refusal_text(*context.state, found->browser_call));
  }
  // Non-null for each desktop entry, as the static_assert checks in ordinary builds.
  return found->handler(context, params);
}

// Counts characters by their lead bytes. E.g. "héllo" with max_chars 2: 'h' makes 1, the é lead
// byte makes 2, its continuation byte is skipped, and at 'l' the count already equals 2, so the
// answer is "hé…".
std::string truncate_with_ellipsis(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only; continuation bytes belong to the character before.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte of the character after the first max_chars, so the cut never splits
    // a character; max_chars 0 with a non-empty ASCII text gives only "…".
    if (chars == max_chars) return std::string(text.substr(0, i)) + "…";
    ++chars;
  }
  // A text of at most max_chars characters comes back whole, without the ellipsis; an empty text
  // stays empty.
  return std::string(text);
}

}  // namespace ostrel
