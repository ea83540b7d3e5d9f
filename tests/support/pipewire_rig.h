#pragma once
// A private PipeWire for one test: the pipewire daemon and its session manager
// (wireplumber) in a runtime folder of their own, and video sources on it,
// either a GStreamer pipeline in its own process or a stream of the test's own
// that can change its format while it runs.
//
// Start it after a PortalBus: wireplumber wants a session bus, and takes the
// private one from DBUS_SESSION_BUS_ADDRESS.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/scoped_env.h"
#include "support/temp_home.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_source;

namespace ostrel::test {

class PipeWireDaemon {
 public:
  // Nullptr, with the reason in *why, when either program cannot start.
  static std::unique_ptr<PipeWireDaemon> start(std::string* why);
  ~PipeWireDaemon();
  PipeWireDaemon(const PipeWireDaemon&) = delete;
  PipeWireDaemon& operator=(const PipeWireDaemon&) = delete;

  // The daemon's socket, which the fake portal hands out connected.
  std::string socket_path() const;
  // The id of the node whose property `key` is `value`, once there is one;
  // none after 10 s.
  std::optional<uint32_t> wait_for_node(const std::string& key, const std::string& value);
  // The node that a link feeds from `source_node`, once there is one; none
  // after 10 s.
  std::optional<uint32_t> wait_for_consumer(uint32_t source_node);
  // Waits until the object is gone (true), or 10 s have passed (false).
  bool wait_for_removal(uint32_t id);
  // Destroys an object of another client, as a session manager may.
  bool destroy(uint32_t id);

 private:
  PipeWireDaemon() = default;
  // Whether wireplumber has come up; the reason in *why_not when not.
  bool wait_for_manager(std::string* why_not);
  TempDir runtime_;
  ScopedEnv env_;
  pid_t daemon_pid_ = 0;
  pid_t manager_pid_ = 0;
};

// The look of a test source: one colour over the whole picture.
struct SourcePicture {
  std::string format = "BGRx";  // the GStreamer name of the raw format
  uint32_t width = 320;
  uint32_t height = 240;
  uint32_t fps = 30;
  uint8_t r = 0x33, g = 0x66, b = 0x99;
};

// videotestsrc ! pipewiresink in a process of its own, as a Video/Source node.
class GstVideoSource {
 public:
  static std::unique_ptr<GstVideoSource> start(PipeWireDaemon& daemon, const SourcePicture& picture,
                                               std::string* why);
  ~GstVideoSource();
  GstVideoSource(const GstVideoSource&) = delete;
  GstVideoSource& operator=(const GstVideoSource&) = delete;
  uint32_t node_id() const { return node_id_; }

 private:
  GstVideoSource() = default;
  pid_t pid_ = 0;
  uint32_t node_id_ = 0;
};

// A Video/Source stream of the test's own, driving its frames at 30 a second
// in one colour. It can offer another raw format while it runs, which makes
// PipeWire negotiate its link afresh.
class OwnVideoSource {
 public:
  // `spa_format` is an SPA video format number.
  static std::unique_ptr<OwnVideoSource> start(PipeWireDaemon& daemon, uint32_t spa_format, uint32_t width,
                                               uint32_t height, std::string* why);
  ~OwnVideoSource();
  OwnVideoSource(const OwnVideoSource&) = delete;
  OwnVideoSource& operator=(const OwnVideoSource&) = delete;
  uint32_t node_id() const { return node_id_.load(); }
  // Offers only `spa_format` from now on.
  void offer(uint32_t spa_format);
  // Whether the link has settled on `spa_format` within 10 s.
  bool wait_for_format(uint32_t spa_format);
  // While held, no frames are sent.
  void hold(bool held) { held_.store(held); }
  // Frames sent so far.
  uint64_t frames() const { return frames_.load(); }

  // Called on the source's own thread.
  void on_param_changed(uint32_t id, const void* param);
  void on_process();
  void on_tick();
  void on_state(int state);

 private:
  OwnVideoSource() = default;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* timer_ = nullptr;
  void* listener_ = nullptr;  // the stream's spa_hook
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t format_ = 0;       // negotiated
  uint32_t stride_ = 0;
  std::atomic<uint32_t> node_id_{0};
  std::atomic<uint64_t> frames_{0};
  std::atomic<bool> held_{false};
};

}  // namespace ostrel::test
