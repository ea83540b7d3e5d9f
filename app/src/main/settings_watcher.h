#pragma once
// The "config-watch" thread: loads the settings again whenever one of their
// files changes on disk and hands them to the shared state.

#include <memory>
#include <stop_token>

namespace ostrel {

struct SharedState;

// Body of the "config-watch" thread: every 2 s compares the stamps and, after
// a change, loads the settings again, logs the warnings and any change of the
// extension link port, and replaces the shared settings. Never returns.
[[noreturn]] void settings_watcher(std::shared_ptr<SharedState> state);

// One reload after a change: loads the settings again, logs the load warnings
// and any change of the extension link port, and replaces the shared settings.
void reload_settings_from_disk(SharedState& state);

// The watcher's loop, ending when `stop` is requested.
void watch_settings(SharedState& state, std::stop_token stop);

}  // namespace ostrel
