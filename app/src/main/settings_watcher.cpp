#include "main/settings_watcher.h"

#include <chrono>
#include <string>

#include "config/settings_load.h"
#include "shared/log.h"
#include "shared/shared_state.h"

namespace ostrel {
namespace {

uint16_t link_port(uint16_t bridge_port) { return bridge_port == 65535 ? bridge_port : bridge_port + 1; }

}  // namespace

void reload_settings_from_disk(SharedState& state) {
  Settings fresh = reload_settings(settings_snapshot(state));
  for (const std::string& warning : fresh.warnings) append_log(state, "info", "settings: " + warning, "orange");
  auto current = state.settings.lock();
  const uint16_t old_port = link_port(current->mcpBridgePort);
  const uint16_t new_port = link_port(fresh.mcpBridgePort);
  if (old_port != new_port) {
    append_log(state, "info",
               "settings changed on disk: extension link port " + std::to_string(old_port) + " -> " +
                   std::to_string(new_port) + " (bridge port + 1)");
  }
  *current = std::move(fresh);
}

void watch_settings(SharedState& state, std::stop_token stop, WaitClock& clock) {
  SettingsFileStamps stamps = settings_file_stamps();
  for (;;) {
    if (!clock.sleep_unless_stopped(stop, std::chrono::seconds(2))) return;
    SettingsFileStamps now = settings_file_stamps();
    if (now == stamps) continue;
    stamps = now;
    reload_settings_from_disk(state);
  }
}

}  // namespace ostrel
