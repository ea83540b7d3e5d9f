#pragma once
// The user's settings: "settings.json" and "keys.json" in the home folder,
// held in memory as one record.

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// API keys, kept in keys.json apart from everything else.
struct ApiKeys {
  std::string ostrelAi;
  std::string openrouter;
  std::string anthropic;
  std::string local;
  std::string ocrSpace;
  bool operator==(const ApiKeys&) const = default;
};

struct Settings {
  std::string storageMode = "browser";
  std::string macroDir;
  std::string aiProvider = "ostrel";
  std::string ostrelTier = "free";
  std::string anthropicModel;
  std::string openRouterModel;
  std::string localAIBaseURL;
  std::string localAIModel;
  std::string failsafeCorner = "top-left";
  ApiKeys keys;
  std::string installId;
  std::string extVersion;
  std::string aiLabel;
  std::vector<std::string> warnings;  // load warnings of the last load
  uint16_t mcpBridgePort = 50888;
  bool mcpBridgeEnabled = true;
  bool desktopAppEnabled = true;
  bool playDesktopAnimations = true;
  bool operator==(const Settings&) const = default;
};

Settings default_settings();

// Whether a bridge port is one the links can use, 1 to 65535; settings.json
// keeps the default for any other value.
bool usable_bridge_port(int64_t port);

// Applies the known keys of a settings.json object, each only when it has the
// accepted type; anything else is left alone.
void parse_settings_object(Settings& settings, const Json& value);

// Applies an "aiProvider" object; one without a provider text changes nothing.
void parse_ai_provider_object(Settings& settings, const Json& object);

// parse_settings_object, then an "aiProvider" object when the value holds one.
void parse_settings_with_provider(Settings& settings, const Json& value);

// The 13 keys of settings.json.
Json settings_to_json(const Settings& settings);

// The five keys of a keys.json object, each trimmed; empty for a key that is
// absent or not text, and all empty when the value is not an object.
ApiKeys parse_keys_json(const Json& value);

// {"ostrelAi", "openrouter", "anthropic", "local", "ocrSpace"}.
Json keys_to_json(const ApiKeys& keys);

// Sets the macro-folder override, then merges the record into settings.json
// and its keys into keys.json (owner-only) in the home folder. Stops at the
// first failing write and answers its error.
Status save_settings(const Settings& settings);

}  // namespace ostrel
