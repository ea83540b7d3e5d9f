#pragma once
// The process's own overlay queue for the window tests, started once per
// test program as the program starts it: its thread hands every request to a
// host that records it and then answers as the real host does.

#include <memory>
#include <thread>

#include "app/overlay/overlay_fakes.h"
#include "overlay/overlay.h"

namespace ostrel::test {

inline RecordingHost& process_overlay_host() {
  static RecordingHost* const host = [] {
    // Never destroyed: the detached overlay thread uses it until the process ends.
    auto* recording = new RecordingHost(std::make_shared<FakeClock>());
    recording->forward_to_real_host();
    auto [tx, rx] = make_overlay_channel();
    EXPECT_TRUE(install_overlay_sender(tx));
    std::thread([recording, rx = std::move(rx)]() mutable {
      process_overlay().run_thread(std::move(rx), std::ref(*recording));
    }).detach();
    return recording;
  }();
  return *host;
}

}  // namespace ostrel::test
