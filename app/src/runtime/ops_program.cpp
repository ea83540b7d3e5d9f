/*
 * Handles the bridge operations that concern the program itself. op_banner relies on
 * banner_request, which strips markup to plain text and clamps the hold time, and then logs the
 * text and hands it to the overlay. op_app_focus records a front-and-repaint request on the shared
 * window handle and waits a settle time before answering. Screenshot and app-run calls are refused
 * with fixed errors that point to the supported alternatives.
 */
#include "runtime/ops_program.h"

#include <unicode/uchar.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "common/host_reply.h"
#include "common/text.h"
#include "overlay/overlay.h"
#include "runtime/bridge_params.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// Gives the window's own thread time to act on the focus request before the macro continues.
constexpr milliseconds kAppFocusSettle{400};
constexpr uint64_t kBannerDefaultMs = 4000;
// Bounds for a banner's hold time, in milliseconds.
constexpr double kBannerMinMs = 500.0;
constexpr double kBannerMaxMs = 60000.0;

// Drops every "<" and ">" and whatever lies between a "<" and the next ">",
// then collapses white space to single blanks.
std::string banner_text(std::string_view html) {
  // The first pass drops markup: "<b>Hi</b> there" becomes "Hi there", and a stray ">" outside a
  // tag is dropped too.
  std::string plain;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      plain.push_back(c);
    }
  }
  std::string out;
  std::string word;
  // The second pass splits on Unicode white space, so "  a \n\t b " becomes "a b", with no leading
  // or trailing blank.
  for (char32_t cp : utf8_code_points(plain)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      if (!word.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += word;
        word.clear();
      }
    } else {
      append_utf8(word, cp);
    }
  }
  // The last word has no trailing space after it to flush it, so it is appended here.
  if (!word.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

Result<Json> op_app_focus(BridgeContext& context, const Json&) {
  const std::shared_ptr<GuiContextHandle> window = context.state->gui_context.copy();
  // The handle is empty when the program runs in the native-host role.
  if (!window) return Error::not_found("osr.app.focus: no app window (native-host role)");
  // The handle only records the wish; the window's own thread acts on it.
  window->bring_to_front();
  window->request_repaint();
  settle(*context.state, kAppFocusSettle);
  return Json{{"focused", true}};
}

Result<Json> op_app_version(BridgeContext&, const Json&) { return Json(std::string(kHostVersion)); }

Result<Json> op_banner(BridgeContext& context, const Json& params) {
  std::optional<BannerRequest> banner = banner_request(params);
  // An empty banner shows nothing and still answers null rather than an error.
  if (!banner) return Json(nullptr);
  append_log(*context.state, "info", "banner: " + banner->text);
  overlay_show_banner(std::move(banner->text), banner->hold_ms);
  return Json(nullptr);
}

// A default std::stop_token has no stop state, so stopping the run does not interrupt the
// self-test.
Result<Json> op_self_test(BridgeContext& context, const Json&) { return run_selftest(*context.state, std::stop_token{}); }

Result<Json> op_macro_result(BridgeContext& context, const Json& params) {
  const Json* value = json_member(params, "value");
  // A missing "value" stores null, which replaces any earlier result.
  Json stored = value != nullptr ? *value : Json(nullptr);
  context.state->run.lock()->macro_result = std::move(stored);
  return Json(nullptr);
}

// Accepts the note and answers null; the params are ignored.
Result<Json> op_offset_trace(BridgeContext&, const Json&) { return Json(nullptr); }

Result<Json> op_screenshot(BridgeContext&, const Json&) {
  return Error::general("osr.screenshot: use osr.shot.desktop(name) / osr.shot.area(rect, name) in the desktop app");
}

Result<Json> op_app_run(BridgeContext&, const Json&) {
  return Error::general(
      "osr.app.run(...) is a browser-to-desktop call, but the current macro already runs in the desktop app. Calling "
      "another desktop macro by name from a running desktop macro is not currently supported. For reusable logic "
      "within this desktop macro, define a normal function and call it:\n"
      "\n"
      "Example in the current .d.js macro:\n"
      "function runShared(input) { return { total: input.left + input.right }; }\n"
      "var result = runShared({left: 2, right: 3});\n"
      "\n"
      "Pass values with function arguments and return; osr.args and osr.result do not create a separate local call. "
      "The desktop app does not currently resolve // @include directives; that feature belongs to the browser "
      "runner. Do not substitute osr.runMacro(...) or osr.run(\"run\", ...), and do not route through the browser to "
      "call back into this waiting app; it will be busy.");
}

std::optional<BannerRequest> banner_request(const Json& params) {
  std::string text = banner_text(json_string_or(params, "html"));
  if (text.empty()) return std::nullopt;
  // The hold time comes from "durationMs" as read_seconds_param resolves it against params, and
  // defaults to 4000 ms.
  const double wanted = read_seconds_param(read_number_param(params, "durationMs"), params)
                            .value_or(static_cast<double>(kBannerDefaultMs));
  // Clamped to 500..60000: 100 becomes 500, 90000 becomes 60000, and NaN fails both comparisons
  // and becomes 500; then 1500.7 truncates to 1500.
  const double clamped = wanted > kBannerMaxMs ? kBannerMaxMs : (wanted >= kBannerMinMs ? wanted : kBannerMinMs);
  return BannerRequest{std::move(text), static_cast<uint64_t>(std::trunc(clamped))};
}

}  // namespace ostrel
