// Wayland captures end to end against a real PipeWire daemon started by the
// test: the fake portal hands out a connection to the daemon and the node of a
// test source, and the capture chain reads the source's frames through the
// screen-cast stream, in this process and in the program over native
// messaging.
#include <gtest/gtest.h>

#include <spa/param/video/raw.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "capture/capture_cache.h"
#include "common/wall_clock.h"
#include "png/png_codec.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_service.h"
#include "platform/x11/connection.h"
#include "support/fake_portal.h"
#include "support/native_client.h"
#include "support/pipewire_rig.h"
#include "support/portal_bus.h"
#include "support/wait.h"
#include "support/private_display.h"
#include "support/scoped_backend.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;
using test::GstVideoSource;
using test::OwnVideoSource;
using test::SourcePicture;

constexpr uint8_t kRgb[3] = {0x33, 0x66, 0x99};  // the test sources' colour

class ScreenCast : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    display_.env().set("XDG_SESSION_TYPE", "wayland");
    test::reset_portal_values();
    std::string why;
    bus_ = test::PortalBus::start(Json::object(), &why);
    ASSERT_TRUE(bus_) << why;
    daemon_ = test::PipeWireDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;
    // Consent given earlier: captures make the session silently.
    test::write_file(consent_marker_path(), "");
  }
  void TearDown() override {
    install_portal_service(nullptr);
    test::reset_portal_values();
  }

  // The portal's session shows `node` of that size; its remote is the daemon.
  void portal_shows(uint32_t node, uint32_t width, uint32_t height) {
    const std::string streams = "{'streams': <[(uint32 " + std::to_string(node) + ", {'size': <(" +
                                std::to_string(width) + ", " + std::to_string(height) + ")>})]>}";
    bus_->set_script({{"pipewire_socket", daemon_->socket_path()},
                      {"answers",
                       {{"CreateSession", {{{"results", "{'session_handle': <'{session}'>}"}}}},
                        {"Start", {{{"results", streams}}}}}}});
  }

  std::unique_ptr<GstVideoSource> gst_source(const SourcePicture& picture) {
    std::string why;
    auto source = GstVideoSource::start(*daemon_, picture, &why);
    EXPECT_TRUE(source) << why;
    if (source) portal_shows(source->node_id(), picture.width, picture.height);
    return source;
  }

  std::unique_ptr<OwnVideoSource> own_source(uint32_t format, uint32_t width, uint32_t height) {
    std::string why;
    auto source = OwnVideoSource::start(*daemon_, format, width, height, &why);
    EXPECT_TRUE(source) << why;
    if (source) portal_shows(source->node_id(), width, height);
    return source;
  }

  size_t remote_openings() {
    size_t n = 0;
    for (const auto& call : bus_->calls()) n += call["method"] == "OpenPipeWireRemote";
    return n;
  }

  // The node of this process's (or the program's) screen-cast stream: the
  // one the source feeds.
  std::optional<uint32_t> cast_node(uint32_t source_node) { return daemon_->wait_for_consumer(source_node); }

  // Waits (at most 10 s) for the stream behind `slot` to end. The demand is
  // kept fresh meanwhile, so that only what the test does can end it; the
  // stream tells nobody outside, so its state is looked at every few ms.
  static CastFrameSlot::State wait_until_ended(const CastFrameSlot& slot) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (slot.state() == CastFrameSlot::State::running && Clock::now() < deadline) {
      capture_demand_ms().store(wall_clock_ms());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return slot.state();
  }

  test::TempHome home_;
  test::PrivateDisplay display_{800, 600};
  test::ScopedBackend backend_{make_portal_backend()};
  std::unique_ptr<test::PortalBus> bus_;
  std::unique_ptr<test::PipeWireDaemon> daemon_;
};

void expect_source_colour(const uint8_t* rgba, const std::string& what) {
  EXPECT_EQ(rgba[0], kRgb[0]) << what;
  EXPECT_EQ(rgba[1], kRgb[1]) << what;
  EXPECT_EQ(rgba[2], kRgb[2]) << what;
}

// Frames of a source in either byte order come out in the source's colour
// and size, as the whole display. A grey source beside it, started before or
// after it, is not the node the portal names and is never read.
TEST_F(ScreenCast, CapturesThePortalsSourceInEitherByteOrder) {
  install_portal_service(make_wayland_portal_service());
  const SourcePicture grey{"BGRx", 100, 100, 30, 0x80, 0x80, 0x80};
  for (bool grey_first : {true, false}) {
    const char* format = grey_first ? "BGRx" : "RGBx";
    SCOPED_TRACE(format);
    test::reset_portal_values();  // a new session, and with it a new stream
    std::unique_ptr<GstVideoSource> other;
    if (grey_first) other = gst_source(grey);
    auto source = gst_source(SourcePicture{format, 320, 240});
    ASSERT_TRUE(source);
    if (!grey_first) {
      other = gst_source(grey);
      portal_shows(source->node_id(), 320, 240);  // not the grey one's
    }
    ASSERT_TRUE(other);
    auto frame = capture_display_frame(std::nullopt);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_TRUE(frame->stream_meta) << "not from the stream";
    ASSERT_EQ(frame->image.width, 320u);
    ASSERT_EQ(frame->image.height, 240u);
    expect_source_colour(frame->image.pixels.data(), "first pixel");
    expect_source_colour(frame->image.pixels.data() + frame->image.pixels.size() - 4, "last pixel");
    EXPECT_EQ(screen_recording_flag(), PermissionFlag::granted);
  }
}

// Without demand the stream stops between one and two seconds after the last
// capture and leaves its frame behind; the next capture starts a new one. The
// source is the test's own: a GStreamer source on a busy machine at times
// feeds no consumer that links after its first one has gone.
TEST_F(ScreenCast, StopsWithoutDemandAndStartsAgain) {
  install_portal_service(make_wayland_portal_service());
  auto source = own_source(SPA_VIDEO_FORMAT_BGRx, 160, 120);
  ASSERT_TRUE(source);
  // The capture records its demand somewhere between these two instants.
  const auto before = Clock::now();
  auto first = capture_display_frame(std::nullopt);
  const auto after = Clock::now();
  ASSERT_TRUE(first && first->stream_meta);
  auto node = cast_node(source->node_id());
  ASSERT_TRUE(node);
  ASSERT_TRUE(daemon_->wait_for_removal(*node));
  const auto stopped = Clock::now();
  EXPECT_GE(stopped - before, std::chrono::milliseconds(1000));
  EXPECT_LT(stopped - after, std::chrono::milliseconds(4000)) << "stops at the first check after a second";

  EXPECT_FALSE(active_stream_slot());
  auto kept = last_cast_frame();
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->sequence, first->stream_meta->frame_token);
  EXPECT_EQ(kept->width, 160u);
  expect_source_colour(kept->rgba.data(), "kept frame");

  auto again = capture_display_frame(std::nullopt);
  ASSERT_TRUE(again && again->stream_meta);
  // A new stream's first frame that comes later than the kept frame's grace
  // (a busy machine) leaves this capture with the kept frame; the next
  // captures get the new stream's.
  uint64_t token = again->stream_meta->frame_token;
  test::wait_until(
      [&] {
        if (token > kept->sequence) return true;
        auto next = capture_display_frame(std::nullopt);
        if (next && next->stream_meta) token = next->stream_meta->frame_token;
        return token > kept->sequence;
      },
      std::chrono::seconds(20));
  EXPECT_GT(token, kept->sequence) << "a frame of the new stream";
  EXPECT_EQ(remote_openings(), 2u);
}

// A first frame that takes longer than the idle check's first second still
// arrives: the check leaves a stream alone while its capture is starting it.
TEST_F(ScreenCast, AFirstFrameAfterMoreThanASecondStillArrives) {
  install_portal_service(make_wayland_portal_service());
  auto source = own_source(SPA_VIDEO_FORMAT_BGRx, 64, 48);
  ASSERT_TRUE(source);
  source->hold(true);
  const auto started = Clock::now();
  auto capture = std::async(std::launch::async, [] { return capture_display_frame(std::nullopt); });
  ASSERT_TRUE(cast_node(source->node_id()));
  // Past the stream's second idle check (one second apart). Real time: the
  // checks wait on a real PipeWire stream.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  source->hold(false);
  auto frame = capture.get();
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_TRUE(frame->stream_meta) << "the capture fell back instead of getting the stream's frame";
  // A check that waited for the starter would have held the frame back until
  // the starter's 10 s limit.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(8)) << "the frame was held back";
  EXPECT_EQ(frame->image.width, 64u);
  expect_source_colour(frame->image.pixels.data(), "late first frame");
}

// A source that turns to a format the stream does not take either keeps its
// link in the old format, or breaks it, which ends the stream; then the next
// capture starts a new stream, which links once the source offers a format it
// takes (or, caught in the middle of the change, fails and leaves the capture
// to the other paths). Either way no capture gets an old frame back, and a
// format the stream takes is followed.
TEST_F(ScreenCast, ARenegotiationNeverBringsBackAnOldFrame) {
  install_portal_service(make_wayland_portal_service());
  auto source = own_source(SPA_VIDEO_FORMAT_BGRx, 64, 48);
  ASSERT_TRUE(source);
  auto capture_new = [] {
    set_capture_mode("new");
    return capture_area_cached(0, 0, 8, 8);
  };
  ASSERT_TRUE(capture_new());
  uint64_t token = last_capture_frame_token();
  ASSERT_NE(token, 0u);

  source->offer(SPA_VIDEO_FORMAT_YUY2);
  bool offered_rgbx = false;
  for (int i = 0; i < 6; ++i) {
    auto capture = std::async(std::launch::async, capture_new);
    while (capture.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (!offered_rgbx && remote_openings() > 1) {
        source->offer(SPA_VIDEO_FORMAT_RGBx);  // for the new stream to link
        offered_rgbx = true;
      }
    }
    auto area = capture.get();
    ASSERT_TRUE(area) << area.error().text();
    if (last_capture_frame_token() == 0) continue;  // not from the stream
    EXPECT_GT(last_capture_frame_token(), token) << "an old frame again";
    token = last_capture_frame_token();
    expect_source_colour(area->image.pixels.data(), "after the refused format");
  }

  // Once a stream reads the source in RGBx, its frames still show the colour.
  if (!offered_rgbx) source->offer(SPA_VIDEO_FORMAT_RGBx);
  int from_stream = 0;
  bool in_rgbx = false;
  for (int i = 0; i < 12 && from_stream < 3; ++i) {
    auto area = std::async(std::launch::async, capture_new).get();
    ASSERT_TRUE(area) << area.error().text();
    if (last_capture_frame_token() == 0) continue;
    EXPECT_GT(last_capture_frame_token(), token);
    token = last_capture_frame_token();
    expect_source_colour(area->image.pixels.data(), "while turning to RGBx");
    if (!in_rgbx) {
      in_rgbx = source->wait_for_format(SPA_VIDEO_FORMAT_RGBx);
    } else {
      ++from_stream;  // a frame taken after the link settled on RGBx
    }
  }
  EXPECT_TRUE(in_rgbx);
  EXPECT_EQ(from_stream, 3) << "captures do not come from the stream";
}

// A source that goes away breaks the link: the stream ends, is no longer the
// registered one, and its frame does not become the last cast frame.
TEST_F(ScreenCast, ALostSourceEndsTheStream) {
  install_portal_service(make_wayland_portal_service());
  auto source = own_source(SPA_VIDEO_FORMAT_BGRx, 64, 48);
  ASSERT_TRUE(source);
  ASSERT_TRUE(capture_display_frame(std::nullopt));
  auto slot = active_stream_slot();
  ASSERT_TRUE(slot);
  source.reset();
  EXPECT_EQ(wait_until_ended(*slot), CastFrameSlot::State::failed);
  EXPECT_FALSE(active_stream_slot());
  EXPECT_FALSE(last_cast_frame());
}

// A stream that PipeWire disconnects is dropped at once: the next capture
// starts a new stream instead of serving the dead one's last frame.
TEST_F(ScreenCast, ADisconnectedStreamIsReplaced) {
  install_portal_service(make_wayland_portal_service());
  auto source = own_source(SPA_VIDEO_FORMAT_BGRx, 64, 48);
  ASSERT_TRUE(source);
  auto first = capture_display_frame(std::nullopt);
  ASSERT_TRUE(first && first->stream_meta);
  auto slot = active_stream_slot();
  ASSERT_TRUE(slot);
  auto node = cast_node(source->node_id());
  ASSERT_TRUE(node);
  ASSERT_TRUE(daemon_->destroy(*node));
  EXPECT_EQ(wait_until_ended(*slot), CastFrameSlot::State::failed);
  EXPECT_FALSE(active_stream_slot());
  EXPECT_FALSE(last_cast_frame()) << "a dead stream's frame is not kept";

  auto again = capture_display_frame(std::nullopt);
  ASSERT_TRUE(again && again->stream_meta) << (again ? "no stream frame" : again.error().text());
  EXPECT_GT(again->stream_meta->frame_token, slot->copy()->sequence);
  EXPECT_EQ(remote_openings(), 2u);
}

// A capture whose display lookup waits on the X server (the XWayland of a
// busy desktop) for longer than the stream's idle limit still finds the
// stream open: a capture under way keeps it.
TEST_F(ScreenCast, AStreamOutlivesASlowDisplayLookup) {
  install_portal_service(make_wayland_portal_service());
  auto source = gst_source(SourcePicture{"BGRx", 320, 240});
  ASSERT_TRUE(source);
  ASSERT_TRUE(capture_display_frame(std::nullopt));
  ASSERT_EQ(remote_openings(), 1u);

  // The next lookup asks the server, which a grab holds for 2.5 s: time for
  // the idle check (once a second) to find the last demand over a second old.
  clear_display_cache();
  auto grab = X11Connection::open();
  ASSERT_TRUE(grab) << grab.error().text();
  xcb_grab_server(grab->get());
  std::free(xcb_get_input_focus_reply(grab->get(), xcb_get_input_focus(grab->get()), nullptr));
  std::thread release([&] {
    // Real time: the capture's own deadline against a real X server's grab.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    xcb_ungrab_server(grab->get());
    xcb_flush(grab->get());
  });
  capture_demand_ms().store(wall_clock_ms());  // as if the last capture had only just ended
  auto frame = capture_display_frame(std::nullopt);
  release.join();
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_TRUE(frame->stream_meta);
  EXPECT_EQ(remote_openings(), 1u) << "the stream was stopped under the capture";
}

// The program over native messaging, as the browser drives it.
TEST_F(ScreenCast, TheProgramCapturesThroughTheStream) {
  auto source = gst_source(SourcePicture{"BGRx", 320, 240});
  ASSERT_TRUE(source);
  test::TempDir out;
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());

  const std::string shot = (out.path() / "shot.png").string();
  auto saved = host.call("capture_desktop", {{"path", shot}});
  ASSERT_TRUE(saved);
  ASSERT_EQ((*saved)["result"], shot) << saved->dump() << host.stderr_text();
  auto bytes = test::read_file(shot);
  auto png = decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                        PixelLayout::Rgba);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->width, 320u);
  EXPECT_EQ(png->height, 240u);
  expect_source_colour(png->pixels.data(), "capture_desktop");

  const Json pixel = {{"area", {{"x", 300}, {"y", 200}, {"width", 1}, {"height", 1}}}, {"capture", "new"}};
  uint64_t id = 0;
  auto last_call = Clock::now();
  for (int i = 0; i < 3; ++i) {
    last_call = Clock::now();
    auto read = host.call("read_pixels", pixel);
    ASSERT_TRUE(read);
    const Json& r = (*read)["result"];
    ASSERT_TRUE(r.is_object()) << read->dump();
    EXPECT_EQ(r["colors"], Json::array({"#336699"}));
    EXPECT_GT(r["captureId"].get<uint64_t>(), id);
    id = r["captureId"].get<uint64_t>();
    EXPECT_TRUE(r["captureTimeMs"].is_number());
  }
  auto node = cast_node(source->node_id());
  ASSERT_TRUE(node);
  ASSERT_TRUE(daemon_->wait_for_removal(*node));
  EXPECT_GE(Clock::now() - last_call, std::chrono::milliseconds(1000));
  EXPECT_EQ(remote_openings(), 1u);

  auto after = host.call("read_pixels", pixel);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["result"]["colors"], Json::array({"#336699"})) << after->dump();
  EXPECT_GT((*after)["result"]["captureId"].get<uint64_t>(), id);
  EXPECT_EQ(remote_openings(), 2u) << "a new stream after the stop";
}

}  // namespace
}  // namespace ostrel
