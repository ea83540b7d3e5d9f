#include "backend/x11_window_frame.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <utility>

#include "common/deadline_call.h"
#include "platform/x11/connection.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/window_queries.h"

namespace ostrel {
namespace {

std::optional<xcb_atom_t> atom(xcb_connection_t* conn, std::string_view name) {
  auto a = recv_intern_atom(conn, intern_atom(conn, name));
  if (!a || *a == XCB_ATOM_NONE) return std::nullopt;
  return *a;
}

// Stacking questions whose worker has not returned: at this many, a hung
// server gets no more.
constexpr int kMaxWaitingStackings = 4;
std::atomic<int> g_waiting_stackings{0};

}  // namespace

std::optional<WindowStacking> x11_window_stacking(uint32_t window, std::chrono::milliseconds limit) {
  if (window == 0) return std::nullopt;
  if (g_waiting_stackings.fetch_add(1) >= kMaxWaitingStackings) {
    g_waiting_stackings.fetch_sub(1);
    return std::nullopt;
  }
  auto asked = call_with_deadline(
      "x11-stacking",
      [window] {
        std::optional<WindowStacking> stacking;
        (void)with_kept_connection([&stacking, window](const X11Connection& conn) {
          stacking = read_window_stacking(conn.get(), conn.root(), window);
        });
        g_waiting_stackings.fetch_sub(1);
        return stacking;
      },
      std::chrono::steady_clock::now() + limit, {}, ThreadOptions{.exit = ThreadExit::left_running});
  if (asked.end == DeadlineEnd::not_started) g_waiting_stackings.fetch_sub(1);
  return asked.value ? *asked.value : std::nullopt;
}

std::unique_lock<std::mutex> lock_window_connects() { return lock_x11_connects(); }

std::unique_ptr<WindowFrameReader> WindowFrameReader::open(uint32_t window) {
  if (window == 0) return nullptr;
  auto conn = X11Connection::open();
  if (!conn) return nullptr;
  return std::unique_ptr<WindowFrameReader>(
      new WindowFrameReader(std::make_unique<X11Connection>(std::move(conn.value())), window));
}

WindowFrameReader::WindowFrameReader(std::unique_ptr<X11Connection> conn, uint32_t window)
    : conn_(std::move(conn)), window_(window) {}

WindowFrameReader::~WindowFrameReader() = default;

std::optional<RectI32> WindowFrameReader::outer_rect() {
  if (conn_->broken()) return std::nullopt;
  return read_window_outer_rect(conn_->get(), conn_->root(), window_);
}

std::optional<std::pair<int32_t, int32_t>> WindowFrameReader::inner_origin() {
  if (conn_->broken()) return std::nullopt;
  auto origin = recv_translate_coordinates(conn_->get(), send_translate_coordinates(conn_->get(), window_, conn_->root()));
  if (!origin) return std::nullopt;
  return std::pair<int32_t, int32_t>(origin->first, origin->second);
}

void WindowFrameReader::move_to_current_desktop() {
  if (conn_->broken()) return;
  xcb_connection_t* c = conn_->get();
  constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
  const auto desktop = atom(c, "_NET_WM_DESKTOP");
  const auto shown = read_first_value(c, conn_->root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
  const auto on = read_first_value(c, window_, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL);
  if (!desktop || !shown || !on || *on == *shown || *on == kAllDesktops) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window_;
  event.type = *desktop;
  event.data.data32[0] = *shown;
  event.data.data32[1] = 1;  // source indication: an application
  xcb_send_event(c, 0, conn_->root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&event));
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

FrameExtents WindowFrameReader::request_extents(std::chrono::milliseconds timeout, WaitClock& clock) {
  xcb_connection_t* c = conn_->get();
  const auto supported = atom(c, "_NET_SUPPORTED");
  const auto request = atom(c, "_NET_REQUEST_FRAME_EXTENTS");
  const auto extents = atom(c, "_NET_FRAME_EXTENTS");
  if (!supported || !request || !extents) return {0, 0, 0, 0};
  auto list = recv_get_property(c, send_get_property(c, conn_->root(), *supported, XCB_ATOM_ATOM, 4096));
  const auto atoms = list ? parse_cardinal_list(property_bytes(*list)) : std::vector<uint32_t>();
  if (std::find(atoms.begin(), atoms.end(), *request) == atoms.end()) return {0, 0, 0, 0};

  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window_;
  event.type = *request;
  xcb_send_event(c, 0, conn_->root(),
                 XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(c);

  const auto deadline = clock.now() + timeout;
  for (;;) {
    auto reply = recv_get_property(c, send_get_property(c, window_, *extents, XCB_ATOM_CARDINAL, 4));
    if (reply) {
      auto values = parse_frame_extents(*reply);
      if (values && values->size() == 4) return {(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
    }
    if (conn_->broken() || clock.now() >= deadline) return {0, 0, 0, 0};
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace ostrel
