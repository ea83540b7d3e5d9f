#include "runtime/ops_open.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "backend/desktop_backend.h"
#include "input/typing_methods.h"
#include "runtime/bridge_params.h"
#include "shared/shared_state.h"
#include "system/open_url.h"

namespace ostrel {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kOpenSettle{800};
constexpr milliseconds kAfterBrowserFocus{200};
constexpr milliseconds kAfterAddressBarShortcut{120};
constexpr std::string_view kPreferredFamilies[] = {"chrome", "edge", "firefox", "brave",
                                                   "chromium", "vivaldi", "opera"};
// Addresses that only the browser itself understands, so they are typed into
// its address bar.
constexpr std::string_view kTypedPrefixes[] = {"chrome://", "edge://", "brave://", "about:"};

std::string run_open_error(std::string_view text) { return "osr.run('open'): " + std::string(text); }

std::optional<RunningBrowser> running_browser() { return preferred_running_browser(running_browsers()); }

// Full Unicode lower case, as the macro's command names are compared.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

Result<Json> type_into_address_bar(SharedState& state, const std::string& address, const RunningBrowser& browser) {
  if (!desktop_backend()->focus_browser()) {
    if (desktop_backend()->kind() != BackendKind::portal) {
      return Error::general("osr.run('open', '" + address +
                   "'): the browser window could not be brought to the front to type the address");
    }
    append_log(state, "warn",
               "open: Wayland cannot bring the browser to the front — typing " + address +
                   " into the focused window (arrange the browser in front before the run)",
               "orange");
  }
  settle(state, kAfterBrowserFocus);
  if (Status typed = send_text("${KEY_CTRL+KEY_L}", std::nullopt, run_stop_token(state)); !typed) return typed.error();
  settle(state, kAfterAddressBarShortcut);
  if (Status typed = send_text(address + "${KEY_ENTER}", std::nullopt, run_stop_token(state)); !typed) {
    return typed.error();
  }
  append_log(state, "info", "open: " + address + " (typed into the address bar of " + browser.family + ")");
  settle(state, kOpenSettle);
  return Json(nullptr);
}

Result<Json> open_address(SharedState& state, const std::string& address) {
  // The address becomes a program argument; one that starts like an option
  // would be read as one by the browser or by xdg-open.
  if (address.starts_with('-')) {
    return Error::general(run_open_error("'" + address +
                                "' begins with '-' and would be read as a program option — give a full address "
                                "such as https://..."));
  }
  const std::optional<RunningBrowser> browser = running_browser();
  const bool typed = std::any_of(std::begin(kTypedPrefixes), std::end(kTypedPrefixes),
                                 [&](std::string_view prefix) { return address.starts_with(prefix); });
  if (typed && browser) return type_into_address_bar(state, address, *browser);
  auto opened = open_url_in_browser(address, browser ? std::optional(running_browser_json(*browser)) : std::nullopt);
  if (!opened) return Error::wrap(ErrorKind::general, "osr.run('open')", opened.error());
  append_log(state, "info", "open: " + address + " (" + *opened + ")");
  settle(state, kOpenSettle);
  return Json(nullptr);
}

}  // namespace

Result<Json> op_open(BridgeContext& context, const Json& params) {
  return open_address(*context.state, json_string_or(params, "url"));
}

Result<Json> op_run(BridgeContext& context, const Json& params) {
  const std::string cmd = unicode_lower(json_string_or(params, "cmd"));
  if (cmd != "open") {
    return Error::general("osr.run('" + cmd +
                 "'): the desktop app has no browser-side commands — only osr.run('open', url) and the desktop tier "
                 "(osr.desktop.*, osr.findColors/findImage/ocr with scope 'desktop')");
  }
  return open_address(*context.state, json_string_or(params, "target"));
}

std::optional<RunningBrowser> preferred_running_browser(const std::vector<RunningBrowser>& browsers) {
  for (std::string_view family : kPreferredFamilies) {
    for (const RunningBrowser& browser : browsers) {
      if (browser.family == family) return browser;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel
