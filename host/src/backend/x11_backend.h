#pragma once
// The X11 back end's own parts beside the back-end interface: the monitors as
// the X server lists them and the time its capture worker gets. The portal
// back end uses the monitors of a Wayland session's own X server (XWayland),
// when it has one, never its pixels.

#include <chrono>
#include <cstdint>
#include <vector>

#include "backend/desktop_backend.h"
#include "common/result.h"
#include "platform/x11/randr.h"

namespace ostrel {

// The RandR output ids of the active monitors, monitor after monitor.
Result<std::vector<uint32_t>> list_monitor_ids();

// The geometry of the monitor holding the output; fields that cannot be read
// are 0, a scale that cannot be read is 1.0.
DisplayInfo monitor_geometry(uint32_t id);

// Every active monitor's output, with its geometry, name and primary mark;
// each monitor the part of it the screen shows, or whole (see MonitorExtent).
Result<std::vector<DisplayInfo>> x11_displays(MonitorExtent extent = MonitorExtent::on_screen);

// Whether the X server of DISPLAY answers a one-pixel read within `limit`.
// A server on this machine is asked on the calling thread, whose timer ends
// the wait at the limit; any other runs on a thread of its own, left behind
// past the limit. The connection that answered is kept for the first capture.
bool x_server_answers_probe(std::chrono::milliseconds limit);

// Whether the X server of DISPLAY takes a connection and answers nothing
// (stopped, or hung: a server busy with other work is not): what waits on it
// waits for as long as it stays so. Asked on the calling thread, whatever
// else waits on that server: a stopped server is known at once, a hung one
// after `limit`, and a busy one gets up to `busy_limit` to answer.
bool x_server_silent(std::chrono::milliseconds limit, std::chrono::milliseconds busy_limit = std::chrono::seconds(3));

// For a process about to end: gives the keycodes lent for characters the
// keyboard map lacks back to the X server, once clients have had time to
// read them, waiting at most `limit` (a batch that still holds them, or a
// server that stopped answering, keeps them). Nothing to do when no input
// went through X11.
void give_back_lent_keycodes(std::chrono::milliseconds limit);

// The time an X11 capture worker gets before the call gives up on it. Under
// X11 the worker also chooses the display, which asks the same server. The
// pointer query gets the same on a worker of its own.
inline constexpr std::chrono::seconds kCaptureWorkerLimit{15};

// Tests shorten the limit to exercise a hung server quickly; the time-out
// texts keep naming the real limit.
void set_capture_worker_limit(std::chrono::milliseconds limit);

}  // namespace ostrel
