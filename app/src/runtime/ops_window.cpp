#include "runtime/ops_window.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "backend/capture_backend.h"
#include "backend/desktop_backend.h"
#include "common/text.h"
#include "overlay/overlay.h"
#include "platform/open_url.h"
#include "runtime/bridge_params.h"
#include "runtime/ops_input.h"
#include "selftest/selftest.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

// The part of the browser window's outer height that is not page.
constexpr double kChromeHeight = 87.0;
constexpr double kDefaultPageWidth = 1000.0;
constexpr double kDefaultPageHeight = 700.0;

// Time the window manager and the browser get after a change.
constexpr milliseconds kWindowSettle{150};
constexpr milliseconds kAppFocusSettle{400};
constexpr milliseconds kOpenSettle{800};
constexpr milliseconds kAfterBrowserFocus{200};
constexpr milliseconds kAfterAddressBarShortcut{120};

constexpr uint64_t kBannerDefaultMs = 4000;
constexpr double kBannerMinMs = 500.0;
constexpr double kBannerMaxMs = 60000.0;

constexpr std::string_view kPreferredFamilies[] = {"chrome", "edge", "firefox", "brave",
                                                   "chromium", "vivaldi", "opera"};

// Addresses that only the browser itself understands, so they are typed into
// its address bar.
constexpr std::string_view kTypedPrefixes[] = {"chrome://", "edge://", "brave://", "about:"};

// Gives the browser or the window time to act on what was sent.
void settle(SharedState& state, milliseconds duration) { state.clock->sleep_for(duration); }

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

std::optional<std::string> read_family_param(const Json& value) {
  const Json* family = json_member(value, "family");
  if (family == nullptr || !family->is_string()) return std::nullopt;
  return family->get<std::string>();
}

std::string run_open_error(std::string_view text) { return "osr.run('open'): " + std::string(text); }

std::optional<Json> running_browsers() {
  return preferred_running_browser(call_host_method("get_running_browsers", Json::object()));
}

// Full Unicode lower case, as the macro's command names are compared.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

Result<Json> type_into_address_bar(SharedState& state, const std::string& address, const Json& browser) {
  HostReply focused = call_host_method("focus_browser", Json::object());
  if (!focused) return Error{focused.error()};
  if (!is_true(json_member(*focused, "focused"))) {
    if (desktop_backend()->kind() != BackendKind::portal) {
      return Error{"osr.run('open', '" + address +
                   "'): the browser window could not be brought to the front to type the address"};
    }
    append_log(state, "warn",
               "open: Wayland cannot bring the browser to the front — typing " + address +
                   " into the focused window (arrange the browser in front before the run)",
               "orange");
  }
  settle(state, kAfterBrowserFocus);
  if (HostReply r = type_text_via_host(state, Json{{"text", "${KEY_CTRL+KEY_L}"}}); !r) return Error{r.error()};
  settle(state, kAfterAddressBarShortcut);
  if (HostReply r = type_text_via_host(state, Json{{"text", address + "${KEY_ENTER}"}}); !r) return Error{r.error()};
  append_log(state, "info",
             "open: " + address + " (typed into the address bar of " +
                 read_family_param(browser).value_or("the browser") + ")");
  settle(state, kOpenSettle);
  return Json(nullptr);
}

Result<Json> open_address(SharedState& state, const std::string& address) {
  // The address becomes a program argument; one that starts like an option
  // would be read as one by the browser or by xdg-open.
  if (address.starts_with('-')) {
    return Error{run_open_error("'" + address +
                                "' begins with '-' and would be read as a program option — give a full address "
                                "such as https://...")};
  }
  const std::optional<Json> browser = running_browsers();
  const bool typed = std::any_of(std::begin(kTypedPrefixes), std::end(kTypedPrefixes),
                                 [&](std::string_view prefix) { return address.starts_with(prefix); });
  if (typed && browser) return type_into_address_bar(state, address, *browser);
  auto opened = open_url_in_browser(address, browser);
  if (!opened) return Error{run_open_error(opened.error())};
  append_log(state, "info", "open: " + address + " (" + *opened + ")");
  settle(state, kOpenSettle);
  return Json(nullptr);
}

// Drops every "<" and ">" and whatever lies between a "<" and the next ">",
// then collapses white space to single blanks.
std::string banner_text(std::string_view html) {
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
  if (!word.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

Result<Json> op_window_focus(BridgeContext& context, const Json&) {
  HostReply reply = call_host_method("focus_browser", Json::object());
  if (!reply) return Error{reply.error()};
  if (is_true(json_member(*reply, "focused"))) {
    settle(*context.state, kWindowSettle);
    return Json{{"focused", true}};
  }
  const Json* reason = json_member(*reply, "reason");
  return Error{"osr.window.focus: no browser window could be brought to the front" +
               (reason != nullptr && reason->is_string() ? " (" + reason->get<std::string>() + ")" : std::string())};
}

Result<Json> op_window_move(BridgeContext& context, const Json& params) {
  auto point = parse_point_param(params, "osr.window.move");
  if (!point) return Error{point.error()};
  HostReply reply = call_host_method("set_browser_window_rect", Json{{"x", point->x}, {"y", point->y}});
  if (!reply) return Error{reply.error()};
  settle(*context.state, kWindowSettle);
  return std::move(*reply);
}

Result<Json> op_window_resize(BridgeContext& context, const Json& params) {
  const double width = read_number_param(params, "width").value_or(kDefaultPageWidth);
  const double outer_height = read_number_param(params, "height").value_or(kDefaultPageHeight) + kChromeHeight;
  HostReply reply = call_host_method("set_browser_window_rect", Json{{"width", width}, {"height", outer_height}});
  if (!reply) return Error{reply.error()};
  settle(*context.state, kWindowSettle);
  const double got_width = read_number_param(*reply, "width").value_or(width);
  const double got_height = read_number_param(*reply, "height").value_or(outer_height);
  return Json{{"width", got_width}, {"height", got_height - kChromeHeight}};
}

Result<Json> op_window_rect(BridgeContext&, const Json&) {
  HostReply reply = call_host_method("get_active_browser_outer_rect", Json::object());
  if (!reply) return Error{reply.error()};
  if (reply->is_null()) return Error{"osr.window.rect: no browser window found (Chrome, Edge, Firefox, Brave) — is one open?"};
  Json rect = {{"source", "host"}, {"viewport", nullptr}};
  for (const char* key : {"x", "y", "width", "height"}) {
    const Json* value = json_member(*reply, key);
    rect[key] = value != nullptr ? *value : Json(nullptr);
  }
  return rect;
}

Result<Json> op_app_focus(BridgeContext& context, const Json&) {
  const std::shared_ptr<GuiContextHandle> window = context.state->gui_context.copy();
  if (!window) return Error{"osr.app.focus: no app window (native-host role)"};
  // The handle only records the wish; the window's own thread acts on it.
  window->bring_to_front();
  window->request_repaint();
  settle(*context.state, kAppFocusSettle);
  return Json{{"focused", true}};
}

Result<Json> op_app_version(BridgeContext&, const Json&) { return Json(std::string(kHostVersion)); }

Result<Json> op_open(BridgeContext& context, const Json& params) {
  return open_address(*context.state, json_string_or(params, "url"));
}

Result<Json> op_run(BridgeContext& context, const Json& params) {
  const std::string cmd = unicode_lower(json_string_or(params, "cmd"));
  if (cmd != "open") {
    return Error{"osr.run('" + cmd +
                 "'): the desktop app has no browser-side commands — only osr.run('open', url) and the desktop tier "
                 "(osr.desktop.*, osr.findColors/findImage/ocr with scope 'desktop')"};
  }
  return open_address(*context.state, json_string_or(params, "target"));
}

Result<Json> op_banner(BridgeContext& context, const Json& params) {
  std::optional<BannerRequest> banner = banner_request(params);
  if (!banner) return Json(nullptr);
  append_log(*context.state, "info", "banner: " + banner->text);
  overlay_show_banner(std::move(banner->text), banner->hold_ms);
  return Json(nullptr);
}

Result<Json> op_self_test(BridgeContext& context, const Json&) { return run_selftest(*context.state); }

Result<Json> op_macro_result(BridgeContext& context, const Json& params) {
  const Json* value = json_member(params, "value");
  Json stored = value != nullptr ? *value : Json(nullptr);
  context.state->run.lock()->macro_result = std::move(stored);
  return Json(nullptr);
}

Result<Json> op_offset_trace(BridgeContext&, const Json&) { return Json(nullptr); }

Result<Json> op_window_minimize(BridgeContext&, const Json&) {
  return Error{"osr.window.minimize: not supported in the desktop app"};
}

Result<Json> op_screenshot(BridgeContext&, const Json&) {
  return Error{"osr.screenshot: use osr.shot.desktop(name) / osr.shot.area(rect, name) in the desktop app"};
}

Result<Json> op_app_run(BridgeContext&, const Json&) {
  return Error{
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
      "call back into this waiting app; it will be busy."};
}

std::optional<Json> preferred_running_browser(const HostReply& reply) {
  if (!reply || !reply->is_array()) return std::nullopt;
  for (std::string_view family : kPreferredFamilies) {
    for (const Json& entry : *reply) {
      if (!entry.is_object()) continue;
      if (read_family_param(entry) == family) return entry;
    }
  }
  return std::nullopt;
}

std::optional<BannerRequest> banner_request(const Json& params) {
  std::string text = banner_text(json_string_or(params, "html"));
  if (text.empty()) return std::nullopt;
  const double wanted = read_seconds_param(read_number_param(params, "durationMs"), params)
                            .value_or(static_cast<double>(kBannerDefaultMs));
  const double clamped = wanted > kBannerMaxMs ? kBannerMaxMs : (wanted >= kBannerMinMs ? wanted : kBannerMinMs);
  return BannerRequest{std::move(text), static_cast<uint64_t>(std::trunc(clamped))};
}

}  // namespace ostrel
