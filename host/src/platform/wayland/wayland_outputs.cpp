/*
 * Lists the compositor's outputs by speaking the Wayland protocol on a socket of its own. It
 * connects to the socket, loads libwayland-client's interface tables at run time, wraps the
 * descriptor in a wl_display and asks for the registry. The registry listener binds every
 * wl_output and the first xdg-output manager. Two sync roundtrips under one deadline then collect
 * the globals and the outputs' descriptions. Listener callbacks write into Output records held in
 * a std::list, whose addresses stay valid as listener data. Each record is then turned into a
 * WaylandOutput: quarter-turned modes are swapped, a missing logical size is derived from the
 * scale, and outputs without a current mode are dropped.
 */
#include "platform/wayland/wayland_outputs.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>

#include "common/file_io.h"
#include "platform/wayland/xdg_output_protocol.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// The interfaces of the core protocol are data of libwayland-client. They are
// looked up once the library is loaded, as the program loads it only when it
// first asks the compositor; a library that cannot be loaded leaves the
// program without the compositor's description, and nothing else.
struct CoreInterfaces {
  const wl_interface* registry = nullptr;
  const wl_interface* output = nullptr;
  const wl_interface* callback = nullptr;
};

// The lambda runs once, as a function-local static. A library that fails to load, or any of the
// three symbols missing, leaves nullptr for the life of the process, so loading is never retried.
const CoreInterfaces* core_interfaces() {
  static const std::optional<CoreInterfaces> found = []() -> std::optional<CoreInterfaces> {
    // The library stays loaded, as it would when linked at start.
    void* library = ::dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_GLOBAL);
    if (library == nullptr) return std::nullopt;
    auto find = [library](const char* name) { return static_cast<const wl_interface*>(::dlsym(library, name)); };
    CoreInterfaces core{find("wl_registry_interface"), find("wl_output_interface"), find("wl_callback_interface")};
    if (core.registry == nullptr || core.output == nullptr || core.callback == nullptr) return std::nullopt;
    return core;
  }();
  return found ? &*found : nullptr;
}

// The compositor's socket, connected. Not through wl_display_connect: that
// one would take over a WAYLAND_SOCKET handed to this process, and a
// connection to a listener whose queue is full would wait for it.
Result<UniqueFd> connect_compositor() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (display == nullptr || display[0] == '\0') {
    return Error::not_available("no Wayland display (WAYLAND_DISPLAY is not set)");
  }
  // A relative name is joined to the runtime directory, so "wayland-0" becomes
  // "$XDG_RUNTIME_DIR/wayland-0"; an absolute name is used as given.
  std::string path = display;
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
      return Error::not_available("no Wayland display (XDG_RUNTIME_DIR is not set)");
    }
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= comparison keeps one byte of sun_path for the terminator that the memcpy of size() + 1
  // copies.
  if (path.size() >= sizeof address.sun_path) return Error::invalid("Wayland socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_NONBLOCK makes connect fail at once, instead of waiting, when the listener cannot take
  // the connection.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return os_error(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Error::wrap(ErrorKind::connection_failed, "Wayland display " + path, os_error(errno));
  }
  return fd;
}

// One wl_output and its xdg-output, as their events tell them.
struct Output {
  wl_proxy* output = nullptr;
  wl_proxy* xdg = nullptr;
  // x, y, width and height are logical and come from xdg-output where one is bound; pixel_width
  // and pixel_height come from the current mode.
  WaylandOutput seen;
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  int32_t scale = 1;          // what version 1 of wl_output leaves it
  bool logical_size = false;  // xdg-output gave one
};

struct Registry {
  const CoreInterfaces* core = nullptr;
  wl_proxy* proxy = nullptr;
  wl_proxy* xdg_manager = nullptr;
  std::list<Output> outputs;  // stable addresses: each is its listeners' data
};

// Sends wl_registry.bind with the global's name, then the interface name and version, then a null
// slot for the new id, as the untyped new_id of bind requires. The new proxy gets `interface` at
// `version`.
wl_proxy* bind_global(const Registry& registry, uint32_t name, const wl_interface* interface, uint32_t version) {
  return wl_proxy_marshal_flags(registry.proxy, WL_REGISTRY_BIND, interface, version, 0, name, interface->name, version,
                                nullptr);
}

// Events of `proxy` go to `listener`'s functions, with `data`.
template <class Listener>
void listen(wl_proxy* proxy, const Listener& listener, void* data) {
  // A listener struct is an array of function pointers in event order, which is what
  // wl_proxy_add_listener takes. The struct must outlive the proxy, so every listener passed here
  // is a static or file-scope constant.
  wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*, const char*,
                 int32_t transform) {
  auto* out = static_cast<Output*>(data);
  // Once an xdg-output is bound, its logical position takes precedence; the geometry position is
  // kept only for an output without one.
  if (out->xdg == nullptr) {
    out->seen.x = x;
    out->seen.y = y;
  }
  out->transform = transform;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
  // Modes that are only advertised and not current are ignored, so the pixel size is that of the
  // current mode.
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* out = static_cast<Output*>(data);
  out->seen.pixel_width = width;
  out->seen.pixel_height = height;
}
void on_output_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, int32_t factor) { static_cast<Output*>(data)->scale = factor; }
void on_output_name(void* data, wl_output*, const char* name) { static_cast<Output*>(data)->seen.name = name; }
void on_description(void*, wl_output*, const char*) {}
// The six entries follow wl_output's event order up to version 4, which is why binding caps the
// version at 4.
const wl_output_listener kOutputListener = {on_geometry, on_mode,        on_output_done,
                                            on_scale,    on_output_name, on_description};

// The xdg-output's events, in the protocol's order.
struct XdgOutputListener {
  void (*logical_position)(void* data, wl_proxy* xdg, int32_t x, int32_t y);
  void (*logical_size)(void* data, wl_proxy* xdg, int32_t width, int32_t height);
  void (*done)(void* data, wl_proxy* xdg);
  void (*name)(void* data, wl_proxy* xdg, const char* name);
  void (*description)(void* data, wl_proxy* xdg, const char* description);
};
// Its entries follow XdgOutputListener's field order, and the unused events get empty handlers so
// that every slot is callable.
const XdgOutputListener kXdgListener = {
    [](void* data, wl_proxy*, int32_t x, int32_t y) {
      auto* out = static_cast<Output*>(data);
      out->seen.x = x;
      out->seen.y = y;
    },
    [](void* data, wl_proxy*, int32_t width, int32_t height) {
      auto* out = static_cast<Output*>(data);
      out->seen.width = width;
      out->seen.height = height;
      out->logical_size = true;
    },
    [](void*, wl_proxy*) {},
    [](void* data, wl_proxy*, const char* name) {
      // wl_output's own name (version 4) comes first where both give one.
      auto* out = static_cast<Output*>(data);
      if (out->seen.name.empty()) out->seen.name = name;
    },
    [](void*, wl_proxy*, const char*) {},
};

void on_global(void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
  auto* registry = static_cast<Registry*>(data);
  const std::string_view kind(interface);
  if (kind == "wl_output") {
    Output& out = registry->outputs.emplace_back();
    // Each wl_output gets a list record before binding, so a failed bind leaves a record with a
    // null output that later steps skip.
    out.output = bind_global(*registry, name, registry->core->output, std::min<uint32_t>(version, 4));
    if (out.output != nullptr) listen(out.output, kOutputListener, &out);
  } else if (kind == kXdgOutputManagerInterface.name && registry->xdg_manager == nullptr) {
    registry->xdg_manager = bind_global(*registry, name, &kXdgOutputManagerInterface, std::min<uint32_t>(version, 3));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// Sends a sync and dispatches the events that come before its answer,
// waiting no later than `deadline`.
Status roundtrip(wl_display* display, const CoreInterfaces& core, Clock::time_point deadline) {
  auto* display_proxy = reinterpret_cast<wl_proxy*>(display);
  // The sync's callback is answered only after the compositor has sent every event for requests
  // sent before it, which is what makes this a roundtrip.
  wl_proxy* callback = wl_proxy_marshal_flags(display_proxy, WL_DISPLAY_SYNC, core.callback,
                                              wl_proxy_get_version(display_proxy), 0, nullptr);
  if (callback == nullptr) return Error::system_call("Wayland sync: no memory for the request");
  bool done = false;
  static const wl_callback_listener kDone = {
      [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  listen(callback, kDone, &done);
  Status status;
  const int fd = wl_display_get_fd(display);
  while (!done && status) {
    // Queued events are dispatched first; the done flag is set only while dispatching.
    if (wl_display_dispatch_pending(display) < 0) {
      status = Error::connection_failed("the Wayland compositor closed the connection");
      break;
    }
    if (done) break;
    // prepare_read fails while events are still queued, so the loop goes back and dispatches them
    // before reading.
    if (wl_display_prepare_read(display) != 0) continue;  // more to dispatch first
    // EAGAIN means the socket buffer is full; the requests stay queued and the loop still waits
    // for input.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      status = Error::connection_failed("the Wayland compositor closed the connection");
      break;
    }
    // Rounding up keeps a small remainder pollable: 0.3 ms left becomes 1 ms instead of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    // With no time left, poll is skipped and the result of 0 is reported as a time-out.
    const int polled = left > 0 ? ::poll(&ready, 1, static_cast<int>(left)) : 0;
    // errno is saved right after poll, before cancel_read can change it.
    const int poll_error = errno;
    if (polled <= 0) {
      wl_display_cancel_read(display);
      // An interrupted poll retries, with the remaining time computed again from the deadline.
      if (polled < 0 && poll_error == EINTR) continue;
      status = polled == 0 ? Error::timed_out("the Wayland compositor did not answer") : os_error(poll_error);
      break;
    }
    // A failed read sets the status, and the loop condition then ends the loop.
    if (wl_display_read_events(display) < 0) {
      status = Error::connection_failed("the Wayland compositor closed the connection");
    }
  }
  // The callback is destroyed on every path, whether the wait succeeded, failed or timed out.
  wl_proxy_destroy(callback);
  return status;
}

Result<std::vector<WaylandOutput>> read_outputs(wl_display* display, const CoreInterfaces& core,
                                                Clock::time_point deadline) {
  Registry registry;
  registry.core = &core;
  auto* display_proxy = reinterpret_cast<wl_proxy*>(display);
  registry.proxy = wl_proxy_marshal_flags(display_proxy, WL_DISPLAY_GET_REGISTRY, core.registry,
                                          wl_proxy_get_version(display_proxy), 0, nullptr);
  if (registry.proxy == nullptr) return Error::system_call("Wayland registry: no memory for the request");
  listen(registry.proxy, kRegistryListener, &registry);
  // The first answer lists the globals (and binds them); the second brings
  // the outputs' descriptions and their xdg-outputs'.
  Status status = roundtrip(display, core, deadline);
  // xdg-outputs can be requested only after the first roundtrip has bound the outputs, and only
  // when a manager was advertised.
  if (status && registry.xdg_manager != nullptr) {
    for (Output& out : registry.outputs) {
      // Records whose bind failed have no wl_output to describe, so they get no xdg-output.
      if (out.output == nullptr) continue;
      out.xdg = wl_proxy_marshal_flags(registry.xdg_manager, kXdgOutputManagerGetXdgOutput, &kXdgOutputInterface,
                                       wl_proxy_get_version(registry.xdg_manager), 0, nullptr, out.output);
      if (out.xdg != nullptr) listen(out.xdg, kXdgListener, &out);
    }
  }
  if (status) status = roundtrip(display, core, deadline);

  std::vector<WaylandOutput> found;
  for (Output& out : registry.outputs) {
    // Proxies are destroyed even after a failed roundtrip, before the status is checked.
    if (out.xdg != nullptr) wl_proxy_destroy(out.xdg);
    if (out.output != nullptr) wl_proxy_destroy(out.output);
    // For example, a 1920x1080 mode with transform 1 becomes 1080x1920 before any scaling.
    WaylandOutput seen = out.seen;
    // An output turned by a quarter shows its mode's sides swapped.
    if (out.transform % 2 == 1) std::swap(seen.pixel_width, seen.pixel_height);
    // Without a logical size from xdg-output, the logical size is the pixel size divided by the
    // integer scale: 2560x1440 at scale 2 gives 1280x720. A scale of 0 or below leaves the logical
    // size as the events set it.
    if (!out.logical_size && out.scale > 0) {
      seen.width = seen.pixel_width / out.scale;
      seen.height = seen.pixel_height / out.scale;
    }
    // Outputs that reported no current mode are dropped.
    if (seen.pixel_width > 0 && seen.pixel_height > 0) found.push_back(std::move(seen));
  }
  if (registry.xdg_manager != nullptr) wl_proxy_destroy(registry.xdg_manager);
  wl_proxy_destroy(registry.proxy);
  // On failure the collected outputs are discarded and only the error is returned.
  if (!status) return status.error();
  return found;
}

}  // namespace

Result<std::vector<WaylandOutput>> wayland_outputs(std::chrono::milliseconds limit) {
  // The deadline starts before connecting, so one limit covers the connect and both roundtrips.
  const auto deadline = Clock::now() + limit;
  auto fd = connect_compositor();
  if (!fd) return fd.error();
  const CoreInterfaces* core = core_interfaces();
  if (core == nullptr) return Error::not_available("libwayland-client cannot be loaded");
  // If this fails, the UniqueFd still owns the socket and closes it on return.
  wl_display* display = wl_display_connect_to_fd(fd->get());
  if (display == nullptr) return os_error(errno);
  fd->release();  // the display's now, closed with it
  auto outputs = read_outputs(display, *core, deadline);
  // Disconnecting closes the socket; every proxy has already been destroyed by read_outputs.
  wl_display_disconnect(display);
  return outputs;
}

}  // namespace ostrel
