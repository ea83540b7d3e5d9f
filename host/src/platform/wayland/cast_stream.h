#pragma once
// The screen-cast stream: the PipeWire remote that the ScreenCast portal hands
// out, and the PipeWire thread that keeps the latest frame of the portal's
// stream in a CastFrameSlot until nobody asks for frames any more.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "common/result.h"
#include "platform/wayland/dbus_client.h"
#include "platform/wayland/portal.h"

struct spa_buffer;
struct spa_pod;
struct spa_video_info_raw;

namespace ostrel {

// ScreenCast.OpenPipeWireRemote(session handle, no options): a descriptor
// (close-on-exec, 3 or above) connected to the compositor's PipeWire, or the
// bus error.
Result<UniqueFd> open_pipewire_remote_call(const BusProxy& screencast, std::string_view session_handle);

// The raw-video format the stream offers, as SPA pod bytes (an EnumFormat
// object): BGRx by default, else RGBA, RGBx, BGRA or RGB; any size up to
// 16384 x 16384, 1920 x 1080 preferred; up to 1000 frames a second, 60
// preferred.
Result<std::vector<uint8_t>> build_format_offer();
// Whether serialised bytes hold the whole pod their header announces.
bool holds_whole_pod(const std::vector<uint8_t>& bytes);

// Whether an idle check at `now_ms` stops the stream: only with a demand on
// record (not 0), a clock after the epoch, and more than 1000 ms since the
// demand. A demand in the future (the clock stepped back) counts as fresh.
bool idle_stop_due(uint64_t demand_ms, uint64_t now_ms);

// "portal_input: pw stream connect: EINVAL: Invalid argument" and the like.
Error stream_connect_error(int errnum);
Error idle_timer_error(int errnum);

// What became of one dequeued buffer.
enum class CastBufferOutcome {
  stored,       // converted into the slot; ok reported
  skipped,      // nothing usable in it; nothing stored or reported
  unsupported,  // a format the stream cannot convert; the error reported
};
// Converts one buffer of the negotiated format into the slot. The buffer
// itself stays with the caller, which queues it back.
CastBufferOutcome take_cast_buffer(const spa_video_info_raw& format, const spa_buffer* buffer, CastFrameSlot& slot,
                                   StreamStartReport& report);

// Reads a Format param into `format` when it describes raw video; any other
// param, or none, leaves it alone.
void read_stream_format(spa_video_info_raw& format, uint32_t id, const spa_pod* param);

// The body of the PipeWire thread: connects on the descriptor (which it owns)
// to the stream node, keeps the slot's frame up to date, and returns when the
// idle timer stops it or a buffer arrives in a format it cannot convert. Set-up
// failures are reported through `report`.
void run_pipewire_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot,
                              int pipewire_fd, uint32_t node_id);

}  // namespace ostrel
