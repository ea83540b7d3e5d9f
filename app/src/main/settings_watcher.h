#pragma once
// The "config-watch" thread: loads the settings again whenever one of their
// files changes on disk and hands them to the shared state.

#include <stop_token>

#include "common/wait_clock.h"

namespace ostrel {

struct SharedState;

// One reload after a change: loads the settings again, logs the load warnings
// and any change of the extension link port, and replaces the shared settings.
void reload_settings_from_disk(SharedState& state);

// Body of the "config-watch" thread, ending when `stop` is requested: every
// 2 s compares the stamps and, after a change, reloads the settings.
void watch_settings(SharedState& state, std::stop_token stop, WaitClock& clock = steady_wait_clock());

}  // namespace ostrel
