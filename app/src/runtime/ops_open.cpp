#include "runtime/ops_open.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "backend/desktop_backend.h"
#include "capture/capture_cache.h"
#include "common/poll_until.h"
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
// How long the address bar gets to show that it took the focus (a loaded
// machine was seen to take up to 0.75 s), and how often it is looked at
// meanwhile.
constexpr milliseconds kAddressBarFocusLimit{2000};
constexpr milliseconds kAddressBarLook{25};
// The top of a browser window, in screen pixels: its frame's title, tab
// strip and toolbar with the address bar.
constexpr int32_t kToolbarBand = 120;

constexpr std::string_view kPreferredFamilies[] = {"chrome",   "edge",    "firefox", "brave",
                                                   "chromium", "vivaldi", "opera"};
// Every browser built on Chromium opens chrome:// pages (Edge and Brave under
// their own names too); Firefox does not.
constexpr std::string_view kChromiumFamilies[] = {"chrome", "edge", "brave", "chromium", "vivaldi", "opera"};
constexpr std::string_view kEdgeFamily[] = {"edge"};
constexpr std::string_view kBraveFamily[] = {"brave"};

// Addresses that only the browser itself understands, so they are typed into
// its address bar, and the families that understand each (none listed: all).
struct TypedPrefix {
  std::string_view prefix;
  std::span<const std::string_view> families;
};
constexpr TypedPrefix kTypedPrefixes[] = {
    {"chrome://", kChromiumFamilies}, {"edge://", kEdgeFamily}, {"brave://", kBraveFamily}, {"about:", {}}};

const TypedPrefix* typed_prefix_of(std::string_view address) {
  for (const TypedPrefix& typed : kTypedPrefixes) {
    if (address.starts_with(typed.prefix)) return &typed;
  }
  return nullptr;
}

std::string run_open_error(std::string_view text) { return "osr.run('open'): " + std::string(text); }

// Full Unicode lower case, as the macro's command names are compared.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// The top of the browser window in front, on X11, where the picture of the
// screen is in the same pixels as the window's place.
std::optional<RectI32> toolbar_band() {
  if (desktop_backend()->kind() != BackendKind::x11) return std::nullopt;
  const std::optional<RectI32> window = desktop_backend()->active_browser_rect();
  if (!window) return std::nullopt;
  const int32_t left = std::max(window->x, 0);
  const int32_t top = std::max(window->y, 0);
  const int64_t width = int64_t{window->x} + window->width - left;
  const int64_t height = std::min<int64_t>(int64_t{window->y} + window->height - top, kToolbarBand);
  if (width <= 0 || height <= 0) return std::nullopt;
  return RectI32{left, top, static_cast<int32_t>(width), static_cast<int32_t>(height)};
}

std::optional<RgbImage> band_picture(SharedState& state, const RectI32& band) {
  const CaptureMode mode = set_capture_mode("latest");
  auto area = capture_area_cached(band.x, band.y, static_cast<uint32_t>(band.width), static_cast<uint32_t>(band.height),
                                  *state.clock, run_stop_token(state));
  restore_capture_mode(mode);
  if (!area) return std::nullopt;
  return std::move(area->image);
}

// Ctrl+L, and the wait until the address bar has the focus. A browser lets
// the page see Ctrl+L first (a page may take the shortcut for itself) and
// moves the focus to the address bar only once the page has let it pass:
// keys typed before that go to the page, so a busy page, or a busy machine,
// loses the address's first characters. The address bar shows that it took
// the focus (its text selected, its outline drawn), so the keys wait for the
// window's top to change; without a picture of it, a fixed pause stands in.
// Where nothing changes (the address bar had the focus already), the keys go
// after kAddressBarFocusLimit.
Status select_address_bar(SharedState& state) {
  const std::optional<RectI32> band = toolbar_band();
  const std::optional<RgbImage> before = band ? band_picture(state, *band) : std::nullopt;
  if (Status typed = send_text("${KEY_CTRL+KEY_L}", std::nullopt, run_stop_token(state)); !typed) return typed;
  if (!before) {
    settle(state, kAfterAddressBarShortcut);
    return {};
  }
  auto waited = poll_until(*state.clock, run_stop_token(state), kAddressBarFocusLimit, kAddressBarLook,
                           [&]() -> Result<PollStep> {
                             const std::optional<RgbImage> now = band_picture(state, *band);
                             return !now || *now != *before ? PollStep::done : PollStep::again;
                           });
  if (!waited) return waited.error();
  return {};
}

// Brings a window of the first of `browsers` that has one on the desktop to
// the front and types the address into its address bar. On X11, when none of
// them has a window on this display (a headless one, one on another display),
// the not_found error, for the caller to hand the address on.
Result<Json> type_into_address_bar(SharedState& state, const std::string& address,
                                   const std::vector<RunningBrowser>& browsers) {
  const RunningBrowser* chosen = &browsers.front();
  Status focused;
  for (const RunningBrowser& browser : browsers) {
    chosen = &browser;
    focused = desktop_backend()->focus_browser(BrowserOwner{browser.pid, browser.family}, run_stop_token(state));
    if (focused || focused.error().kind != ErrorKind::not_found) break;
  }
  if (!focused) {
    if (focused.error().kind == ErrorKind::stopped) return focused.error();
    if (desktop_backend()->kind() != BackendKind::portal) {
      if (focused.error().kind == ErrorKind::not_found) return focused.error();
      return Error::general("osr.run('open', '" + address +
                            "'): the browser window could not be brought to the front to type the address");
    }
    chosen = &browsers.front();
    append_log(state, "warn",
               "open: Wayland cannot bring the browser to the front — typing " + address +
                   " into the focused window (arrange the browser in front before the run)",
               "orange");
  }
  settle(state, kAfterBrowserFocus);
  if (Status selected = select_address_bar(state); !selected) return selected.error();
  if (Status typed = send_text(address + "${KEY_ENTER}", std::nullopt, run_stop_token(state)); !typed) {
    return typed.error();
  }
  append_log(state, "info", "open: " + address + " (typed into the address bar of " + chosen->family + ")");
  settle(state, kOpenSettle);
  return Json(nullptr);
}

Result<Json> open_address(SharedState& state, const std::string& address) {
  // The address becomes a program argument; one that starts like an option
  // would be read as one by the browser or by xdg-open.
  if (address.starts_with('-')) {
    return Error::general(
        run_open_error("'" + address +
                       "' begins with '-' and would be read as a program option — give a full address "
                       "such as https://..."));
  }
  const std::vector<RunningBrowser> able = browsers_for_address(running_browsers(), address);
  std::optional<Json> target = able.empty() ? std::nullopt : std::optional(running_browser_json(able.front()));
  if (typed_prefix_of(address) != nullptr && !able.empty()) {
    auto typed = type_into_address_bar(state, address, able);
    if (typed || typed.error().kind != ErrorKind::not_found) return typed;
    // None of them shows a window here: the system's opener, as without them.
    target.reset();
  }
  auto opened = open_url_in_browser(address, target);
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
    return Error::general(
        "osr.run('" + cmd +
        "'): the desktop app has no browser-side commands — only osr.run('open', url) and the desktop tier "
        "(osr.desktop.*, osr.findColors/findImage/ocr with scope 'desktop')");
  }
  return open_address(*context.state, json_string_or(params, "target"));
}

std::vector<RunningBrowser> browsers_for_address(const std::vector<RunningBrowser>& browsers,
                                                 std::string_view address) {
  const TypedPrefix* typed = typed_prefix_of(address);
  std::vector<RunningBrowser> able;
  for (std::string_view family : kPreferredFamilies) {
    if (typed != nullptr && !typed->families.empty() &&
        std::find(typed->families.begin(), typed->families.end(), family) == typed->families.end()) {
      continue;
    }
    for (const RunningBrowser& browser : browsers) {
      if (browser.family == family) able.push_back(browser);
    }
  }
  return able;
}

std::optional<RunningBrowser> preferred_running_browser(const std::vector<RunningBrowser>& browsers,
                                                        std::string_view address) {
  std::vector<RunningBrowser> able = browsers_for_address(browsers, address);
  if (able.empty()) return std::nullopt;
  return std::move(able.front());
}

}  // namespace ostrel
