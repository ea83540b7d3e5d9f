#pragma once
// A stand-in for the Wayland portal session: sessions, a screen-cast stream
// that makes frames on its own thread, screenshots and notify calls, each
// steered and counted by the test. Install it with install_portal_service.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/portal.h"

namespace ostrel::test {

class FakePortal : public PortalService {
 public:
  enum class Stream {
    Frames,       // reports started and delivers frames
    FailsStart,   // reports an error at once
    Silent,       // never reports, never delivers a frame and runs until stopped
  };

  struct Settings {
    std::filesystem::path consent_marker;  // empty: no marker
    bool session_ok = true;
    bool pipewire_ok = true;
    Stream stream = Stream::Frames;
    uint32_t frame_width = 64;
    uint32_t frame_height = 48;
    int frame_period_ms = 5;
    // The Screenshot portal's answer: PNG bytes, or an error when empty.
    std::string screenshot_png;
    std::string screenshot_error = "portal_screenshot: request declined (code 2) — the desktop refused or the user "
                                   "dismissed the permission dialog";
    std::string notify_error;  // empty: notify calls succeed
    // What the portal says it serves.
    std::vector<std::string> interfaces = {std::string(kRemoteDesktopInterface), std::string(kScreenCastInterface),
                                           std::string(kScreenshotInterface)};
  };

  explicit FakePortal(Settings settings) : settings_(std::move(settings)) {}
  ~FakePortal() override;

  // Frames show one colour each, worked out from their sequence number.
  static void frame_colour(uint64_t sequence, uint8_t rgb[3]);

  // Stops every stream thread of this fake (as lack of demand would).
  void stop_streams();

  std::atomic<int> sessions_created{0};
  std::atomic<int> streams_started{0};
  std::atomic<int> screenshots{0};
  std::atomic<int> running_streams{0};

  // Every notify call, as "Method arg arg".
  std::vector<std::string> notify_log() const;

  std::filesystem::path consent_marker_path() override;
  Result<PortalSession> create_portal_session(bool interactive, std::stop_token stop,
                                              const std::optional<PortalDeadline>& deadline) override;
  Result<int> open_pipewire_remote(const PortalSession& session,
                                   const std::optional<PortalDeadline>& deadline) override;
  void run_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot, int pipewire_fd,
                       uint32_t node_id) override;
  Result<std::string> portal_screenshot(bool interactive, std::stop_token stop,
                                        const std::optional<PortalDeadline>& deadline) override;
  Result<std::vector<std::string>> portal_interfaces(std::stop_token stop,
                                                     const std::optional<PortalDeadline>& deadline) override;
  Status notify_pointer_motion_absolute(const PortalSession& session, double x, double y) override;
  Status notify_int_pair_call(const PortalSession& session, std::string_view method, int32_t first,
                              int32_t second) override;
  Status notify_keyboard_keysym(const PortalSession& session, int32_t keysym, uint32_t state) override;
  Status notify_pointer_axis_discrete(const PortalSession& session, uint32_t axis, int32_t steps) override;

 private:
  Status notify(std::string entry);
  Settings settings_;
  std::atomic<bool> stop_{false};
  mutable std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// Forgets the portal session values of the process: no session, no failure
// time, no silent screen cast, unknown consent and screen-capture permission, no stream, no scale
// from a picture, and a capture's bound of 10 s again.
void reset_portal_values();

// PNG bytes of an image filled with one colour.
std::string solid_png(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

}  // namespace ostrel::test
