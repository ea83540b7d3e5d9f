/*
 * Runs a small Wayland compositor on its own thread that serves wl_output globals and an
 * xdg-output manager, reachable only through a socket in a private runtime folder. Each
 * OutputState holds an output's current description and every client resource bound to it, so
 * changes can be sent to all of them. Test threads call change, which queues a new description
 * under the mutex, writes the eventfd and waits; on_wake, on the compositor thread, applies the
 * queue, sends the events and counts them done. freeze parks the loop between dispatches, and the
 * destructor sets stopping, wakes the loop, joins it and frees the display.
 */
#include "support/wayland_outputs_server.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

#include <algorithm>
#include <list>

#include "platform/wayland/xdg_output_protocol.h"

namespace ostrel::test {

// One output: what it is now, and the resources of the clients bound to it.
struct OutputState {
  // Sent to each client that binds or asks for an xdg-output later, and replaced by on_wake.
  ServedOutput now;
  // Live resources only: forget removes each one when it is destroyed.
  std::vector<wl_resource*> outputs;
  std::vector<wl_resource*> xdg_outputs;
};

struct WaylandOutputsServer::Shared {
  wl_display* display = nullptr;
  int wake = -1;                   // eventfd: a change or the end is waiting
  wl_event_source* wake_source = nullptr;
  std::list<OutputState> outputs;  // stable addresses: each is its resources' data

  std::mutex mutex;
  std::condition_variable applied;
  // (index into outputs, new description) pairs, appended by change and taken all at once by
  // on_wake.
  std::vector<std::pair<size_t, ServedOutput>> pending;
  // change waits until changes_done reaches the number it was given, so each caller waits for its
  // own change even when several are applied in one wake.
  uint64_t changes_asked = 0;
  uint64_t changes_done = 0;
  bool frozen = false;
  bool held = false;  // the loop has seen the freeze and waits
  bool stopping = false;
};

namespace {

void send_output(wl_resource* resource, const ServedOutput& o) {
  wl_output_send_geometry(resource, o.x, o.y, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "test", "test", o.transform);
  // The mode's refresh is in millihertz, so 60000 stands for 60 Hz. Scale needs version 2 and name
  // and description version 4 of the bound resource.
  wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT, o.mode_width, o.mode_height, 60000);
  if (wl_resource_get_version(resource) >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(resource, o.scale);
  if (wl_resource_get_version(resource) >= WL_OUTPUT_NAME_SINCE_VERSION) {
    wl_output_send_name(resource, o.name.c_str());
    wl_output_send_description(resource, ("test output " + o.name).c_str());
  }
}

void send_xdg_output(wl_resource* resource, const ServedOutput& o) {
  // xdg-output events are posted by opcode, since there are no generated senders for this protocol
  // here.
  wl_resource_post_event(resource, kXdgOutputLogicalPosition, o.x, o.y);
  wl_resource_post_event(resource, kXdgOutputLogicalSize, o.logical_width, o.logical_height);
  if (wl_resource_get_version(resource) >= 2) {
    wl_resource_post_event(resource, kXdgOutputName, o.name.c_str());
    wl_resource_post_event(resource, kXdgOutputDescription, ("test output " + o.name).c_str());
  }
  // From version 3 on, wl_output's done ends an xdg-output's description.
  if (wl_resource_get_version(resource) < 3) wl_resource_post_event(resource, kXdgOutputDone);
}

void send_done(wl_resource* output) {
  // Clients bound with version 1 have no done event, so none is sent to them.
  if (wl_resource_get_version(output) >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(output);
}

void destroy_request(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// A resource gone leaves the lists of its output.
void forget(wl_resource* gone) {
  // Resources of the xdg-output manager carry no OutputState, so nothing is erased for them.
  if (auto* state = static_cast<OutputState*>(wl_resource_get_user_data(gone))) {
    std::erase(state->outputs, gone);
    std::erase(state->xdg_outputs, gone);
  }
}

// A client's new object whose requests go to `requests`; none when there is
// no memory for it, which the client is told.
wl_resource* new_resource(wl_client* client, const wl_interface* interface, int version, uint32_t id,
                          const void* requests, OutputState* state) {
  wl_resource* resource = wl_resource_create(client, interface, version, id);
  if (resource == nullptr) {
    wl_client_post_no_memory(client);
    return nullptr;
  }
  // forget runs when the resource is destroyed, whether by the client's destroy request or by the
  // client going away.
  wl_resource_set_implementation(resource, requests, state, forget);
  return resource;
}

const struct wl_output_interface kOutputRequests = {destroy_request};

void bind_output(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* state = static_cast<OutputState*>(data);
  wl_resource* resource =
      new_resource(client, &wl_output_interface, static_cast<int>(version), id, &kOutputRequests, state);
  if (resource == nullptr) return;
  // Registered before its events are sent so that later changes reach it too.
  state->outputs.push_back(resource);
  send_output(resource, state->now);
  send_done(resource);
}

struct XdgOutputRequests {
  void (*destroy)(wl_client*, wl_resource*);
};
const XdgOutputRequests kXdgOutputRequests = {destroy_request};

struct XdgManagerRequests {
  void (*destroy)(wl_client*, wl_resource*);
  void (*get_xdg_output)(wl_client*, wl_resource*, uint32_t id, wl_resource* output);
};

void get_xdg_output(wl_client* client, wl_resource* manager, uint32_t id, wl_resource* output) {
  // A wl_output resource's user data is its OutputState, so the xdg-output joins the same output;
  // its version follows the manager's.
  auto* state = static_cast<OutputState*>(wl_resource_get_user_data(output));
  wl_resource* resource =
      new_resource(client, &kXdgOutputInterface, wl_resource_get_version(manager), id, &kXdgOutputRequests, state);
  if (resource == nullptr) return;
  state->xdg_outputs.push_back(resource);
  send_xdg_output(resource, state->now);
  // From version 3 on, the wl_output done event closes the xdg description, so it follows the xdg
  // events.
  if (wl_resource_get_version(resource) >= 3) send_done(output);
}

const XdgManagerRequests kXdgManagerRequests = {destroy_request, get_xdg_output};

void bind_xdg_manager(wl_client* client, void*, uint32_t version, uint32_t id) {
  (void)new_resource(client, &kXdgOutputManagerInterface, static_cast<int>(version), id, &kXdgManagerRequests, nullptr);
}

// On the compositor's thread: the changes asked for go out to every client.
int on_wake(int fd, uint32_t, void* data) {
  auto* shared = static_cast<WaylandOutputsServer::Shared*>(data);
  // Reading resets the eventfd counter, so several writes since the last wake are handled by this
  // single call.
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  std::vector<std::pair<size_t, ServedOutput>> changes;
  {
    std::lock_guard lock(shared->mutex);
    // The queue is taken under the lock, and the events are sent without it so change callers are
    // not held up.
    changes.swap(shared->pending);
  }
  for (auto& [index, output] : changes) {
    // The list is walked to position index; index must be below the number of outputs passed to
    // start.
    OutputState& state = *std::next(shared->outputs.begin(), static_cast<long>(index));
    state.now = output;
    for (wl_resource* resource : state.outputs) send_output(resource, output);
    for (wl_resource* resource : state.xdg_outputs) send_xdg_output(resource, output);
    // done follows both kinds of event so a client sees one complete update per change.
    for (wl_resource* resource : state.outputs) send_done(resource);
  }
  // Flushed before the changes are counted, so a change call returns only after the events have
  // been sent to the clients.
  wl_display_flush_clients(shared->display);
  {
    std::lock_guard lock(shared->mutex);
    shared->changes_done += changes.size();
  }
  shared->applied.notify_all();
  return 0;
}

}  // namespace

std::unique_ptr<WaylandOutputsServer> WaylandOutputsServer::start(std::vector<ServedOutput> outputs, std::string* why) {
  std::unique_ptr<WaylandOutputsServer> server(new WaylandOutputsServer());
  auto shared = std::make_unique<Shared>();
  // The variables are set before the socket is added because wl_display_add_socket creates it in
  // XDG_RUNTIME_DIR.
  server->env_.set("XDG_RUNTIME_DIR", server->runtime_.path().string());
  server->env_.set("WAYLAND_DISPLAY", "wayland-test");
  shared->display = wl_display_create();
  if (shared->display == nullptr || wl_display_add_socket(shared->display, "wayland-test") != 0) {
    if (why) *why = "cannot start the test's Wayland compositor";
    if (shared->display) wl_display_destroy(shared->display);
    return nullptr;
  }
  for (const ServedOutput& output : outputs) {
    // std::list keeps each OutputState at a fixed address, which the global and its resources hold
    // as their data.
    OutputState& state = shared->outputs.emplace_back();
    state.now = output;
    // Version 4 is the highest this server offers, which lets clients receive name and
    // description.
    wl_global_create(shared->display, &wl_output_interface, 4, &state, bind_output);
  }
  wl_global_create(shared->display, &kXdgOutputManagerInterface, 3, nullptr, bind_xdg_manager);
  // Non-blocking, so on_wake's read never blocks when the counter has already been drained.
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  shared->wake_source = wl_event_loop_add_fd(wl_display_get_event_loop(shared->display), shared->wake,
                                             WL_EVENT_READABLE, on_wake, shared.get());
  // Shared is owned by the server before the thread starts, and the thread reaches it only through
  // the server pointer.
  server->shared_ = std::move(shared);
  server->thread_ = std::thread([s = server.get()] { s->run(); });
  return server;
}

void WaylandOutputsServer::run() {
  wl_event_loop* loop = wl_display_get_event_loop(shared_->display);
  for (;;) {
    {
      std::unique_lock lock(shared_->mutex);
      // held and the notify let a waiting freeze return once the loop has reached this point.
      if (shared_->frozen) {
        shared_->held = true;
        shared_->applied.notify_all();
      }
      // Stays here while frozen; only the destructor, by setting stopping, releases it.
      shared_->applied.wait(lock, [&] { return !shared_->frozen || shared_->stopping; });
      if (shared_->stopping) return;
    }
    // Blocks with no timeout until some fd is ready; writes to the eventfd by change, freeze and
    // the destructor are what bring it back.
    wl_event_loop_dispatch(loop, -1);
    wl_display_flush_clients(shared_->display);
  }
}

void WaylandOutputsServer::change(size_t index, const ServedOutput& output) {
  std::unique_lock lock(shared_->mutex);
  shared_->pending.emplace_back(index, output);
  const uint64_t asked = ++shared_->changes_asked;
  const uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
  // The wait releases the mutex, so on_wake can take it to count the change as done.
  shared_->applied.wait(lock, [&] { return shared_->changes_done >= asked; });
}

void WaylandOutputsServer::freeze() {
  std::unique_lock lock(shared_->mutex);
  shared_->frozen = true;
  const uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
  shared_->applied.wait(lock, [&] { return shared_->held; });
}

WaylandOutputsServer::~WaylandOutputsServer() {
  {
    std::lock_guard lock(shared_->mutex);
    // stopping ends the freeze wait in run, the notify wakes it, and the eventfd write ends a
    // blocked dispatch; together they bring the loop to its return wherever it waits.
    shared_->stopping = true;
  }
  shared_->applied.notify_all();
  const uint64_t one = 1;
  (void)!::write(shared_->wake, &one, sizeof one);
  // The thread must be joined before the display is destroyed, as the loop dispatches on it until
  // it returns.
  thread_.join();
  // The display's loop does not free the sources added to it.
  if (shared_->wake_source != nullptr) wl_event_source_remove(shared_->wake_source);
  wl_display_destroy(shared_->display);
  ::close(shared_->wake);
}

}  // namespace ostrel::test
