/*
 * Opens the PipeWire remote that the ScreenCast portal hands out, then runs a PipeWire main loop
 * on the calling thread that receives the portal's stream, converts the newest buffer of each
 * process callback into RGBA and stores it in the shared CastFrameSlot. run_pipewire_cast_stream
 * keeps StreamData and IdleTimerData on its stack, and run_stream registers them as the user data
 * of the stream and timer callbacks. StreamObjects tears the PipeWire objects down when that scope
 * ends, before any set-up failure is reported. The loop ends when a state change shows the stream
 * lost, a buffer's format cannot be converted, or the once-a-second idle timer finds the last
 * demand over a second old and try_retire_cast_stream agrees.
 */
#include "platform/wayland/cast_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <pipewire/pipewire.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "common/wall_clock.h"
#include "platform/wayland/cast_format.h"
#include "platform/wayland/portal_request.h"

namespace ostrel {
namespace {

constexpr const char* kStreamName = "ostrel-capture";
constexpr const char* kCreationFailed = "Creation failed";

// Every set-up error is of kind portal_input, its text prefixed with the step, such as "pw
// context: Creation failed".
Error step_error(std::string_view step, std::string_view error) {
  return Error{ErrorKind::portal_input, std::string(step) + ": " + std::string(error)};
}

// strerrorname_np gives the symbol ("EINVAL"); for a number it has no name for, such as 4095, the
// symbol is built as "E4095".
std::string errno_text(int errnum) {
  const char* name = ::strerrorname_np(errnum);
  const std::string symbol = name != nullptr ? name : "E" + std::to_string(errnum);
  return symbol + ": " + std::system_category().message(errnum);
}

// What the stream callbacks share; it lives on the PipeWire thread's stack.
struct StreamData {
  // While this is zero, take_cast_buffer treats every buffer as unsupported and reports
  // "VideoFormat::Unknown".
  spa_video_info_raw format{};  // zero until a Format param arrives
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  // Shared with the capture side, which reads frames from the slot and outcomes from the report.
  std::shared_ptr<CastFrameSlot> slot;
  std::shared_ptr<StreamStartReport> report;
};

void on_stream_param_changed(void* data, uint32_t id, const spa_pod* param) {
  read_stream_format(static_cast<StreamData*>(data)->format, id, param);
}

void on_stream_process(void* data) {
  auto* s = static_cast<StreamData*>(data);
  // Only the newest buffer is converted: when this thread has fallen behind,
  // the older ones go straight back, so the slot never shows a stale picture
  // while newer ones wait.
  pw_buffer* buffer = nullptr;
  // With three buffers ready, the first two are queued back unread and only the third is
  // converted.
  while (pw_buffer* next = pw_stream_dequeue_buffer(s->stream)) {
    if (buffer != nullptr) pw_stream_queue_buffer(s->stream, buffer);
    buffer = next;
  }
  if (buffer == nullptr) return;
  // The quit takes effect once this callback returns, so the buffer is still queued back below.
  if (take_cast_buffer(s->format, buffer->buffer, *s->slot, *s->report) == CastBufferOutcome::unsupported) {
    pw_main_loop_quit(s->loop);
  }
  // Queued back whatever the outcome, since take_cast_buffer copies the pixels into the slot.
  pw_stream_queue_buffer(s->stream, buffer);
}

// A stream that PipeWire has disconnected (its node destroyed, the connection
// lost), put in error, or paused after it streamed (its link to the source
// broke, as when the source turns to a format the stream does not take) gets no
// more frames: the loop ends, so that the stream is not kept alive with a
// frame that no longer shows the screen.
void on_stream_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  // A pause during negotiation, before any streaming, is normal and keeps the loop running; only a
  // pause after streaming counts.
  const bool link_lost = old == PW_STREAM_STATE_STREAMING && state == PW_STREAM_STATE_PAUSED;
  if (!link_lost && state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
  auto* s = static_cast<StreamData*>(data);
  // PipeWire's own error text when it gives one, so a broken link reads "pw stream: paused".
  const char* why = error != nullptr && error[0] != '\0' ? error : link_lost ? "paused" : "disconnected";
  s->report->report(step_error("pw stream", why));
  pw_main_loop_quit(s->loop);
}

// Built once with the events version set, so PipeWire knows which fields are present; the unset
// ones stay null.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_stream_state_changed;
  events.param_changed = on_stream_param_changed;
  events.process = on_stream_process;
  return events;
}();

// The timer callback receives only this, so it carries the slot and loop separately from
// StreamData.
struct IdleTimerData {
  std::shared_ptr<CastFrameSlot> slot;
  pw_main_loop* loop = nullptr;
};

void idle_timer_tick(const std::shared_ptr<CastFrameSlot>& slot, pw_main_loop* loop) {
  // While a capture is in flight the stream stays, whatever the age of the demand.
  if (captures_in_flight()) return;
  // With a demand recorded at 5000 ms and a clock at 6200 ms, 1200 ms have passed, which is over
  // 1000, so a stop is due.
  const uint64_t demand = capture_demand_ms().load();
  if (demand == 0) return;
  if (!idle_stop_due(demand, wall_clock_ms())) return;
  // A capture that is starting a stream holds the registration; this tick
  // leaves the decision to the next one rather than stall the loop.
  if (!try_retire_cast_stream(slot)) return;
  pw_main_loop_quit(loop);
}

void on_idle_timer(void* data, uint64_t) {
  auto* timer = static_cast<IdleTimerData*>(data);
  idle_timer_tick(timer->slot, timer->loop);
}

// The PipeWire objects of one stream, released in reverse order of making.
struct StreamObjects {
  pw_main_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  bool listening = false;
  std::vector<uint8_t> pod;
  spa_source* timer = nullptr;

  // The timer source needs its loop, the listener is removed before its stream is destroyed, and
  // core, context and loop go last in that order; each null member was never made and is skipped.
  ~StreamObjects() {
    if (timer != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(loop), timer);
    pod = {};
    if (listening) spa_hook_remove(&listener);
    if (stream != nullptr) pw_stream_destroy(stream);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_main_loop_destroy(loop);
  }
};

// Builds and runs the stream; the error of a failed set-up, or none when
// the loop ran.
std::optional<Error> run_stream(StreamObjects& o, StreamData& data, IdleTimerData& idle, int fd,
                                      uint32_t node_id) {
  // Until pw_context_connect_fd takes the descriptor, no PipeWire object owns it, so the two
  // failures before that close it here.
  o.loop = pw_main_loop_new(nullptr);
  if (o.loop == nullptr) {
    ::close(fd);
    return step_error("pw mainloop", kCreationFailed);
  }
  o.context = pw_context_new(pw_main_loop_get_loop(o.loop), nullptr, 0);
  if (o.context == nullptr) {
    ::close(fd);
    return step_error("pw context", kCreationFailed);
  }
  // From here on the descriptor is PipeWire's.
  o.core = pw_context_connect_fd(o.context, fd, nullptr, 0);
  if (o.core == nullptr) return step_error("pw connect_fd", kCreationFailed);

  pw_properties* props = pw_properties_new(nullptr, nullptr);
  if (props != nullptr) {
    // These keys describe the stream to PipeWire as a video capture for a screen.
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Video");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Screen");
  }
  o.stream = props != nullptr ? pw_stream_new(o.core, kStreamName, props) : nullptr;
  if (o.stream == nullptr) return step_error("pw stream", kCreationFailed);

  // Set before the listener is added, so that every callback can dequeue from this stream and quit
  // this loop.
  data.loop = o.loop;
  data.stream = o.stream;
  pw_stream_add_listener(o.stream, &o.listener, &kStreamEvents, &data);
  o.listening = true;

  auto offer = build_format_offer();
  if (!offer) return offer.error();
  // The pod bytes are held in o, which outlives the connect call that reads them.
  o.pod = std::move(*offer);
  const spa_pod* params[1] = {reinterpret_cast<const spa_pod*>(o.pod.data())};
  // MAP_BUFFERS makes each buffer's data pointer mapped memory, which take_cast_buffer reads
  // directly.
  const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (int rc = pw_stream_connect(o.stream, SPA_DIRECTION_INPUT, node_id, flags, params, 1); rc < 0) {
    // pw_stream_connect returns a negative errno, so -22 becomes "pw stream connect: EINVAL:
    // Invalid argument".
    return stream_connect_error(-rc);
  }

  idle.loop = o.loop;
  o.timer = pw_loop_add_timer(pw_main_loop_get_loop(o.loop), on_idle_timer, &idle);
  // ENOMEM stands in when the failure left errno at 0, so the error text never names errno 0.
  if (o.timer == nullptr) return idle_timer_error(errno != 0 ? errno : ENOMEM);
  // The first tick comes one second after start and then one each second; false makes the times
  // relative.
  timespec value{1, 0};
  timespec interval{1, 0};
  if (int rc = pw_loop_update_timer(pw_main_loop_get_loop(o.loop), o.timer, &value, &interval, false); rc < 0) {
    return idle_timer_error(-rc);
  }

  // Blocks until a callback quits the loop; errors found there are reported by the callbacks, so
  // none is returned.
  pw_main_loop_run(o.loop);
  return std::nullopt;
}

}  // namespace

Result<UniqueFd> open_pipewire_remote_call(const BusProxy& screencast, std::string_view session_handle) {
  const std::string handle(session_handle);
  // Checked before any call, so a bad handle never reaches the bus.
  if (!g_variant_is_object_path(handle.c_str())) return Error::invalid("'" + handle + "' is not a valid D-Bus object path");
  auto reply = screencast.call_with_fds("OpenPipeWireRemote",
                                        g_variant_new("(o@a{sv})", handle.c_str(), option_map_value(OptionMap{})));
  if (!reply) return reply.error();
  if (!g_variant_is_of_type(reply->body.get(), G_VARIANT_TYPE("(h)"))) {
    return Error::general("reply of type " + reply->body.type() + " instead of (h)");
  }
  gint32 index = -1;
  g_variant_get(reply->body.get(), "(h)", &index);
  // The (h) body is an index into the reply's descriptor list, so an index outside it is refused.
  if (index < 0 || static_cast<size_t>(index) >= reply->fds.size()) return Error::general("reply carries no descriptor");
  // The reply's own descriptors close with the reply.
  const int fd = ::fcntl(reply->fds[static_cast<size_t>(index)].get(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return Error::system_call(errno_text(errno));
  return UniqueFd(fd);
}

Result<std::vector<uint8_t>> build_format_offer() {
  // The whole object is built in this stack buffer and copied out only when it fit.
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_pod_frame frame;
  const spa_rectangle size_default{1920, 1080};
  const spa_rectangle size_min{1, 1};
  const spa_rectangle size_max{16384, 16384};
  const spa_fraction rate_default{60, 1};
  const spa_fraction rate_min{0, 1};
  const spa_fraction rate_max{1000, 1};
  int rc = spa_pod_builder_push_object(&b, &frame, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  if (rc >= 0) {
    // An enumeration's first value is only its default: links match the
    // values after it, so BGRx is listed there as well.
    rc = spa_pod_builder_add(
        &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(6, kVideoFormatBGRx, kVideoFormatBGRx, kVideoFormatRGBA, kVideoFormatRGBx,
                               kVideoFormatBGRA, kVideoFormatRGB),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max), 0);
  }
  const void* pod = rc >= 0 ? spa_pod_builder_pop(&b, &frame) : nullptr;
  // A builder that ran out of room leaves its offset past the buffer, which is reported as ENOSPC.
  if (pod == nullptr || b.state.offset > sizeof(buffer)) {
    return step_error("pw pod", spa_strerror(rc < 0 ? rc : -ENOSPC));
  }
  std::vector<uint8_t> bytes(buffer, buffer + b.state.offset);
  if (!holds_whole_pod(bytes)) return Error{ErrorKind::portal_capture, "bad pod"};
  return bytes;
}

bool holds_whole_pod(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < sizeof(spa_pod)) return false;
  spa_pod header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  // A pod body is padded to 8 bytes: a header size of 13 needs a body of 16, so 8 + 16 = 24 bytes
  // in all.
  const uint64_t body = (uint64_t{header.size} + 7) / 8 * 8;
  return bytes.size() >= sizeof(spa_pod) + body;
}

bool idle_stop_due(uint64_t demand_ms, uint64_t now_ms) {
  // A clock reading of 0 is taken as no usable time, so it never stops the stream.
  if (demand_ms == 0 || now_ms == 0) return false;
  // A demand later than now gives an elapsed time of 0 rather than a wrapped huge number.
  const uint64_t elapsed = now_ms > demand_ms ? now_ms - demand_ms : 0;
  return elapsed > 1000;
}

Error stream_connect_error(int errnum) { return step_error("pw stream connect", errno_text(errnum)); }
Error idle_timer_error(int errnum) { return step_error("pw idle timer", errno_text(errnum)); }

void read_stream_format(spa_video_info_raw& format, uint32_t id, const spa_pod* param) {
  // Only the negotiated Format param matters; EnumFormat and other params pass by.
  if (id != SPA_PARAM_Format || param == nullptr) return;
  uint32_t media_type = 0;
  uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  (void)spa_format_video_raw_parse(param, &format);
}

CastBufferOutcome take_cast_buffer(const spa_video_info_raw& format, const spa_buffer* buffer, CastFrameSlot& slot,
                                   StreamStartReport& report) {
  // Buffers without data blocks are skipped without touching the slot or the report.
  if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return CastBufferOutcome::skipped;
  if (!is_convertible_format(format.format)) {
    report.report(Error{ErrorKind::portal_capture, "unsupported pixel format " + video_format_name(format.format)});
    return CastBufferOutcome::unsupported;
  }
  const spa_data& block = buffer->datas[0];
  // A block without a chunk or mapping cannot be read, so it is skipped as well.
  if (block.chunk == nullptr || block.data == nullptr) return CastBufferOutcome::skipped;
  const MappedBlock mapped{static_cast<const uint8_t*>(block.data), block.maxsize, block.chunk->offset,
                           block.chunk->stride};
  auto pixels = convert_to_rgba(format.format, format.size.width, format.size.height, mapped);
  // A buffer whose rows do not fit its mapping is dropped quietly; a later buffer may fit.
  if (!pixels) return CastBufferOutcome::skipped;
  store_cast_frame(slot, std::move(*pixels), format.size.width, format.size.height, wall_clock_ms_f64());
  // Each stored frame reports success, so a waiting start sees ok from the first frame.
  report.report({});
  return CastBufferOutcome::stored;
}

void run_pipewire_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot,
                              int pipewire_fd, uint32_t node_id) {
  static std::once_flag initialised;
  // pw_init runs once per process, however many streams are started.
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });

  std::optional<Error> failure;
  {
    // Declared before objects so that they are destroyed after it: the listener and timer are
    // removed while their user data still exists.
    StreamData data;
    data.slot = slot;
    data.report = report;
    IdleTimerData idle;
    idle.slot = slot;
    StreamObjects objects;
    failure = run_stream(objects, data, idle, pipewire_fd, node_id);
  }
  // Reported once every PipeWire object is gone.
  if (failure) report->report(std::move(*failure));
}

}  // namespace ostrel
