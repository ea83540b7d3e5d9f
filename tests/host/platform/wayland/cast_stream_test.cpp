// The pieces of the screen-cast stream that work without a PipeWire daemon:
// the format offer read back with the SPA parser, the idle decision, one
// buffer taken into the frame slot, the Format param, and OpenPipeWireRemote
// against the fake portal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <spa/buffer/buffer.h>
#include <spa/param/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/filter.h>
#include <spa/pod/iter.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "platform/wayland/cast_format.h"
#include "platform/wayland/cast_stream.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_service.h"
#include "support/fake_portal.h"
#include "support/portal_bus.h"

namespace ostrel {
namespace {

using Clock = std::chrono::steady_clock;

// The values of one property of the offer, and how they are offered.
struct Offered {
  uint32_t choice = 0;
  std::vector<uint32_t> words;  // every value, default first, as 32-bit words
};

Offered offered(const spa_pod* offer, uint32_t key) {
  Offered out;
  const spa_pod_prop* prop = spa_pod_find_prop(offer, nullptr, key);
  if (prop == nullptr) return out;
  EXPECT_EQ(prop->flags, 0u) << key;
  uint32_t n = 0;
  const spa_pod* values = spa_pod_get_values(&prop->value, &n, &out.choice);
  const auto* body = static_cast<const uint32_t*>(SPA_POD_BODY_CONST(values));
  for (uint32_t i = 0; i < n * values->size / 4; ++i) out.words.push_back(body[i]);
  if (prop->value.type == SPA_TYPE_Choice) {
    EXPECT_EQ(reinterpret_cast<const spa_pod_choice*>(&prop->value)->body.flags, 0u) << key;
  }
  return out;
}

TEST(CastStream, TheFormatOfferReadsBackAsRawVideo) {
  auto bytes = build_format_offer();
  ASSERT_TRUE(bytes) << bytes.error().text();
  ASSERT_TRUE(holds_whole_pod(*bytes));
  const auto* offer = reinterpret_cast<const spa_pod*>(bytes->data());
  uint32_t media_type = 0;
  uint32_t media_subtype = 0;
  ASSERT_GE(spa_format_parse(offer, &media_type, &media_subtype), 0);
  EXPECT_EQ(media_type, SPA_MEDIA_TYPE_video);
  EXPECT_EQ(media_subtype, SPA_MEDIA_SUBTYPE_raw);
  EXPECT_TRUE(spa_pod_is_object_type(offer, SPA_TYPE_OBJECT_Format));
  EXPECT_TRUE(spa_pod_is_object_id(offer, SPA_PARAM_EnumFormat));

  // BGRx is the default and also one of the choices (the first value of an
  // enumeration is only its default), then RGBA, RGBx, BGRA and RGB.
  auto format = offered(offer, SPA_FORMAT_VIDEO_format);
  EXPECT_EQ(format.choice, SPA_CHOICE_Enum);
  EXPECT_EQ(format.words, (std::vector<uint32_t>{8, 8, 11, 7, 12, 15}));
  auto size = offered(offer, SPA_FORMAT_VIDEO_size);
  EXPECT_EQ(size.choice, SPA_CHOICE_Range);
  EXPECT_EQ(size.words, (std::vector<uint32_t>{1920, 1080, 1, 1, 16384, 16384}));
  auto rate = offered(offer, SPA_FORMAT_VIDEO_framerate);
  EXPECT_EQ(rate.choice, SPA_CHOICE_Range);
  EXPECT_EQ(rate.words, (std::vector<uint32_t>{60, 1, 0, 1, 1000, 1}));

  // Bytes cut short are not a whole pod.
  std::vector<uint8_t> cut(bytes->begin(), bytes->end() - 8);
  EXPECT_FALSE(holds_whole_pod(cut));
  EXPECT_FALSE(holds_whole_pod(std::vector<uint8_t>(bytes->begin(), bytes->begin() + 7)));
}

// What a source offering only `format` negotiates with the offer, as the
// PipeWire link works it out; none when nothing fits.
std::optional<uint32_t> negotiated_with(const std::vector<uint8_t>& offer_bytes, uint32_t format) {
  uint8_t source_buffer[512];
  spa_pod_builder sb = SPA_POD_BUILDER_INIT(source_buffer, sizeof(source_buffer));
  const spa_rectangle size{640, 480};
  const spa_fraction rate{30, 1};
  auto* source = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &sb, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
  uint8_t out_buffer[1024];
  spa_pod_builder ob = SPA_POD_BUILDER_INIT(out_buffer, sizeof(out_buffer));
  spa_pod* result = nullptr;
  if (spa_pod_filter(&ob, &result, source, reinterpret_cast<const spa_pod*>(offer_bytes.data())) < 0) {
    return std::nullopt;
  }
  spa_pod_fixate(result);
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(result, &info) < 0) return std::nullopt;
  return info.format;
}

TEST(CastStream, EveryOfferedFormatCanBeNegotiated) {
  auto bytes = build_format_offer();
  ASSERT_TRUE(bytes);
  for (uint32_t f : {kVideoFormatBGRx, kVideoFormatRGBA, kVideoFormatRGBx, kVideoFormatBGRA, kVideoFormatRGB}) {
    EXPECT_EQ(negotiated_with(*bytes, f), f) << video_format_name(f);
  }
  EXPECT_FALSE(negotiated_with(*bytes, SPA_VIDEO_FORMAT_YUY2));
}

TEST(CastStream, IdleStopAfterMoreThanASecondWithoutDemand) {
  constexpr uint64_t kNow = 1'700'000'000'000;
  const struct {
    const char* what;
    uint64_t demand;
    uint64_t now;
    bool stop;
  } cases[] = {
      {"no demand yet", 0, kNow, false},
      {"1000 ms old", kNow - 1000, kNow, false},
      {"1001 ms old", kNow - 1001, kNow, true},
      {"in the future after the clock stepped back", kNow + 5000, kNow, false},
      {"the clock reads before the epoch", kNow, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(idle_stop_due(c.demand, c.now), c.stop) << c.what;
}

TEST(CastStream, ErrorNumbersBecomeStepTexts) {
  EXPECT_EQ(stream_connect_error(EINVAL).text(), "portal_input: pw stream connect: EINVAL: Invalid argument");
  EXPECT_EQ(idle_timer_error(ENOMEM).text(), "portal_input: pw idle timer: ENOMEM: Cannot allocate memory");
}

// One buffer of one data block, laid out as PipeWire maps it.
struct SyntheticBuffer {
  std::vector<uint8_t> bytes;
  spa_chunk chunk{};
  spa_data data{};
  spa_buffer buffer{};

  SyntheticBuffer(std::vector<uint8_t> content, int32_t stride) : bytes(std::move(content)) {
    chunk.stride = stride;
    chunk.size = static_cast<uint32_t>(bytes.size());
    data.type = SPA_DATA_MemPtr;
    data.data = bytes.data();
    data.maxsize = static_cast<uint32_t>(bytes.size());
    data.chunk = &chunk;
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
};

spa_video_info_raw format_of(uint32_t format, uint32_t width, uint32_t height) {
  spa_video_info_raw info{};
  info.format = static_cast<spa_video_format>(format);
  info.size = spa_rectangle{width, height};
  return info;
}

std::optional<Status> first_report(StreamStartReport& report) { return report.wait_until(Clock::now()); }

TEST(CastStream, ABufferIsConvertedIntoTheSlot) {
  const struct {
    uint32_t format;
    std::vector<uint8_t> source;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {kVideoFormatBGRx, {1, 2, 3, 4, 5, 6, 7, 8}, {3, 2, 1, 4, 7, 6, 5, 8}},
      {kVideoFormatRGB, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 255, 4, 5, 6, 255}},
  };
  for (const auto& c : cases) {
    SyntheticBuffer buffer(c.source, 0);
    CastFrameSlot slot;
    StreamStartReport report;
    const uint64_t before = cast_frame_counter().load();
    EXPECT_EQ(take_cast_buffer(format_of(c.format, 2, 1), &buffer.buffer, slot, report), CastBufferOutcome::stored);
    auto frame = slot.copy();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rgba, c.rgba);
    EXPECT_EQ(frame->width, 2u);
    EXPECT_EQ(frame->height, 1u);
    EXPECT_EQ(frame->sequence, before + 1);
    EXPECT_EQ(cast_frame_counter().load(), before + 1);
    EXPECT_GT(frame->time_ms, 1.6e12);
    auto status = first_report(report);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ok());
  }

  // A format of no height stores an empty picture and still reports.
  SyntheticBuffer empty(std::vector<uint8_t>(8, 0), 0);
  CastFrameSlot slot;
  StreamStartReport report;
  EXPECT_EQ(take_cast_buffer(format_of(kVideoFormatBGRx, 2, 0), &empty.buffer, slot, report),
            CastBufferOutcome::stored);
  ASSERT_TRUE(slot.copy());
  EXPECT_TRUE(slot.copy()->rgba.empty());
  EXPECT_TRUE(first_report(report));
}

TEST(CastStream, UnusableBuffersLeaveSlotAndCounterAlone) {
  const spa_video_info_raw bgrx = format_of(kVideoFormatBGRx, 2, 2);
  const struct {
    const char* what;
    void (*spoil)(SyntheticBuffer&);
  } cases[] = {
      {"no data blocks", [](SyntheticBuffer& b) { b.buffer.n_datas = 0; }},
      {"no data array", [](SyntheticBuffer& b) { b.buffer.datas = nullptr; }},
      {"no chunk", [](SyntheticBuffer& b) { b.data.chunk = nullptr; }},
      {"unmapped", [](SyntheticBuffer& b) { b.data.data = nullptr; }},
      {"the last row beyond the mapped size", [](SyntheticBuffer& b) { b.data.maxsize = 15; }},
  };
  for (const auto& c : cases) {
    SyntheticBuffer buffer(std::vector<uint8_t>(16, 9), 8);
    c.spoil(buffer);
    CastFrameSlot slot;
    slot.store(CastFrame{{1, 2, 3, 4}, 5.0, 1, 1, 77});
    StreamStartReport report;
    const uint64_t before = cast_frame_counter().load();
    EXPECT_EQ(take_cast_buffer(bgrx, &buffer.buffer, slot, report), CastBufferOutcome::skipped) << c.what;
    EXPECT_EQ(cast_frame_counter().load(), before) << c.what;
    EXPECT_EQ(slot.copy()->sequence, 77u) << c.what;
    EXPECT_FALSE(first_report(report)) << c.what;
  }
}

TEST(CastStream, AFormatItCannotConvertIsReported) {
  const struct {
    uint32_t format;
    const char* text;
  } cases[] = {
      {0, "portal_capture: unsupported pixel format VideoFormat::Unknown"},  // before any Format param
      {SPA_VIDEO_FORMAT_YUY2, "portal_capture: unsupported pixel format VideoFormat::YUY2"},
      {99999, "portal_capture: unsupported pixel format Unsupported"},
  };
  for (const auto& c : cases) {
    SyntheticBuffer buffer(std::vector<uint8_t>(16, 9), 8);
    CastFrameSlot slot;
    StreamStartReport report;
    EXPECT_EQ(take_cast_buffer(format_of(c.format, 2, 2), &buffer.buffer, slot, report),
              CastBufferOutcome::unsupported);
    EXPECT_FALSE(slot.copy());
    auto status = first_report(report);
    ASSERT_TRUE(status);
    ASSERT_FALSE(status->ok());
    EXPECT_EQ(status->error().text(), c.text);
  }
}

TEST(CastStream, OnlyARawVideoFormatParamChangesTheFormat) {
  uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_rectangle size{640, 480};
  auto* video = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_RGBx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size)));
  auto* audio = static_cast<spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_audio),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw)));

  spa_video_info_raw info{};
  read_stream_format(info, SPA_PARAM_EnumFormat, video);
  read_stream_format(info, SPA_PARAM_Format, nullptr);
  read_stream_format(info, SPA_PARAM_Format, audio);
  EXPECT_EQ(info.format, SPA_VIDEO_FORMAT_UNKNOWN);
  read_stream_format(info, SPA_PARAM_Format, video);
  EXPECT_EQ(info.format, SPA_VIDEO_FORMAT_RGBx);
  EXPECT_EQ(info.size.width, 640u);
  EXPECT_EQ(info.size.height, 480u);
}

// A remote that has hung up before the stream is made: the stream reports the
// lost connection at once and its thread ends, instead of a starter waiting
// for frames that cannot come.
TEST(CastStream, ARemoteThatHungUpFailsTheStart) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[1]);
  auto report = std::make_shared<StreamStartReport>();
  auto slot = std::make_shared<CastFrameSlot>();
  auto thread = std::async(std::launch::async, [&] { run_pipewire_cast_stream(report, slot, fds[0], 42); });
  auto status = report->wait_until(Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(status);
  ASSERT_FALSE(status->ok());
  // The rest is PipeWire's own word ("connection error").
  EXPECT_EQ(status->error().text().rfind("portal_input: pw stream: ", 0), 0u) << status->error().text();
  EXPECT_EQ(thread.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(slot->copy());
}

class OpenPipeWireRemote : public ::testing::Test {
 protected:
  void TearDown() override { test::reset_portal_values(); }

  PortalSession session_on_bus(const Json& script) {
    std::string why;
    bus_ = test::PortalBus::start(script, &why);
    EXPECT_TRUE(bus_) << why;
    auto connection = open_session_bus();
    EXPECT_TRUE(connection) << connection.error().text();
    PortalSession session;
    session.handle = "/org/freedesktop/portal/desktop/session/1_1/s";
    session.connection = *connection;
    return session;
  }

  std::unique_ptr<test::PortalBus> bus_;
};

TEST_F(OpenPipeWireRemote, GivesADescriptorOfItsOwnAboveTheStandardOnes) {
  auto session = session_on_bus(Json::object());
  WaylandPortalService portal;
  auto fd = portal.open_pipewire_remote(session, std::nullopt);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_GE(*fd, 3);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  char text[32] = {};
  EXPECT_EQ(::read(*fd, text, sizeof(text) - 1), 14);
  EXPECT_STREQ(text, "fake-pipewire\n");
  ::close(*fd);

  Json calls = bus_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["interface"], "org.freedesktop.portal.ScreenCast");
  EXPECT_EQ(calls[0]["method"], "OpenPipeWireRemote");
  EXPECT_EQ(calls[0]["signature"], "(oa{sv})");
  EXPECT_EQ(calls[0]["args"][0], "objectpath '" + session.handle + "'");
  EXPECT_EQ(calls[0]["options"], Json::object());
}

TEST_F(OpenPipeWireRemote, ReportsTheBusErrorWithTheMethodName) {
  auto session = session_on_bus(
      {{"answers", {{"OpenPipeWireRemote", {{{"error", {"org.freedesktop.portal.Error.NotAllowed", "no stream"}}}}}}}});
  WaylandPortalService portal;
  auto refused = portal.open_pipewire_remote(session, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "portal_input: OpenPipeWireRemote: org.freedesktop.portal.Error.NotAllowed: no stream");

  // A reply without a descriptor.
  bus_->set_script({{"answers", {{"OpenPipeWireRemote", {{{"reply", "(@h 0,)"}}}}}}});
  auto empty = portal.open_pipewire_remote(session, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "portal_input: OpenPipeWireRemote: reply carries no descriptor");
}

}  // namespace
}  // namespace ostrel
