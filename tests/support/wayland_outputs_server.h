#pragma once
// A Wayland compositor of the test's own that describes its outputs and
// nothing else: wl_output (version 4) and zxdg_output_manager_v1 (version
// 3), with a scale, mode and logical size the test changes while it runs, as
// a desktop's settings change them. While the object lives, WAYLAND_DISPLAY
// and XDG_RUNTIME_DIR name its socket.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_home.h"

struct wl_display;

namespace ostrel::test {

// One output as the compositor tells it.
struct ServedOutput {
  std::string name = "HEADLESS-1";
  int32_t x = 0;  // logical position
  int32_t y = 0;
  int32_t logical_width = 1920;
  int32_t logical_height = 1080;
  int32_t mode_width = 1920;  // pixels, before the output is turned
  int32_t mode_height = 1080;
  int32_t scale = 1;      // wl_output's whole factor
  int32_t transform = 0;  // WL_OUTPUT_TRANSFORM_*
};

class WaylandOutputsServer {
 public:
  // Nullptr, with the reason in *why, when it cannot start.
  static std::unique_ptr<WaylandOutputsServer> start(std::vector<ServedOutput> outputs, std::string* why);
  ~WaylandOutputsServer();
  WaylandOutputsServer(const WaylandOutputsServer&) = delete;
  WaylandOutputsServer& operator=(const WaylandOutputsServer&) = delete;

  // Output `index` becomes `output`; clients bound to it get its new
  // description, then done. Returns once every client has been sent it.
  void change(size_t index, const ServedOutput& output);
  // The compositor stops answering (its loop holds) until the object goes.
  void freeze();

  // Run on the compositor's thread.
  struct Shared;

 private:
  WaylandOutputsServer() = default;
  void run();

  TempDir runtime_;
  ScopedEnv env_;
  std::unique_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace ostrel::test
