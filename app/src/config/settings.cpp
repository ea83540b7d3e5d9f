/*
 * Converts between the Settings record and the JSON of settings.json and keys.json. Parsing
 * applies each known member only when it has the expected type, and the "aiProvider" object is
 * applied afterwards to the fields of the provider it names. kKeyFields is the single table of the
 * five key names and their ApiKeys members, shared by parsing, by writing and by
 * parse_settings_object's "keys" member. save_settings sets the macro-folder override, then merges
 * the JSON into the two files.
 */
#include "config/settings.h"

#include <cstdint>

#include "common/text.h"
#include "config/macro_folder.h"
#include "datafiles/folders.h"
#include "datafiles/free_tier_key.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace {

// The trimmed text of a member, when it is text.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = json_member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // Trimmed, so whitespace-only text yields an empty string, which read_text still stores over the
  // field.
  return std::string(trim_text(v->get_ref<const std::string&>()));
}

void read_text(const Json& object, std::string_view key, std::string& field) {
  if (auto text = text_member(object, key)) field = std::move(*text);
}

void read_bool(const Json& object, std::string_view key, bool& field) {
  const Json* v = json_member(object, key);
  // Only a JSON boolean counts; the text "true" is ignored.
  if (v != nullptr && v->is_boolean()) field = v->get<bool>();
}

struct KeyField {
  const char* name;
  std::string ApiKeys::*field;
};

constexpr KeyField kKeyFields[] = {
    {"ostrelAi", &ApiKeys::ostrelAi},   {"openrouter", &ApiKeys::openrouter}, {"anthropic", &ApiKeys::anthropic},
    {"local", &ApiKeys::local},         {"ocrSpace", &ApiKeys::ocrSpace},
};

}  // namespace

Settings default_settings() { return Settings{}; }

// 0, negative values and 65536 upwards are rejected.
bool usable_bridge_port(int64_t port) { return port >= 1 && port <= 65535; }

void parse_settings_object(Settings& s, const Json& value) {
  if (!value.is_object()) return;
  read_text(value, "storageMode", s.storageMode);
  read_text(value, "macroDir", s.macroDir);
  read_text(value, "aiProvider", s.aiProvider);
  read_text(value, "ostrelTier", s.ostrelTier);
  read_text(value, "anthropicModel", s.anthropicModel);
  read_text(value, "openRouterModel", s.openRouterModel);
  read_text(value, "localAIBaseURL", s.localAIBaseURL);
  read_text(value, "localAIModel", s.localAIModel);
  read_bool(value, "mcpBridgeEnabled", s.mcpBridgeEnabled);
  // Only integer JSON numbers are taken; 50888.0 stored as a floating-point number is ignored.
  if (const Json* port = json_member(value, "mcpBridgePort"); port && port->is_number_integer()) {
    // An unsigned value above INT64_MAX would wrap when read as int64_t; it becomes -1 instead, so
    // 18446744073709551615 fails the range check.
    const bool huge = port->is_number_unsigned() && port->get<uint64_t>() > uint64_t{INT64_MAX};
    const int64_t p = huge ? -1 : port->get<int64_t>();
    if (usable_bridge_port(p)) s.mcpBridgePort = static_cast<uint16_t>(p);
  }
  read_bool(value, "desktopAppEnabled", s.desktopAppEnabled);
  // Any text other than "off", such as "bottom-right", becomes "top-left".
  if (auto corner = text_member(value, "failsafeCorner")) s.failsafeCorner = *corner == "off" ? "off" : "top-left";
  read_bool(value, "playDesktopAnimations", s.playDesktopAnimations);
  if (const Json* keys = json_member(value, "keys"); keys && keys->is_object()) {
    const ApiKeys parsed = parse_keys_json(*keys);
    for (const auto& k : kKeyFields) {
      // parse_keys_json fills all five keys, but only names present here are copied, so a "keys"
      // object holding only "anthropic" leaves the other four keys as they were.
      if (keys->contains(k.name)) s.keys.*k.field = parsed.*k.field;
    }
  }
  read_text(value, "extVersion", s.extVersion);
  read_text(value, "aiLabel", s.aiLabel);
}

void parse_ai_provider_object(Settings& s, const Json& object) {
  const std::string provider = text_member(object, "provider").value_or("");
  if (provider.empty()) return;
  s.aiProvider = provider;
  const std::string model = text_member(object, "model").value_or("");
  const std::string base_url = text_member(object, "baseURL").value_or("");
  const std::string api_key = text_member(object, "apiKey").value_or("");
  auto store = [](std::string& field, const std::string& value) {
    // Empty values never overwrite what is stored.
    if (!value.empty()) field = value;
  };
  if (provider == "local") {
    store(s.localAIModel, model);
    store(s.localAIBaseURL, base_url);
    store(s.keys.local, api_key);
  } else if (provider == "openrouter") {
    store(s.openRouterModel, model);
    store(s.keys.openrouter, api_key);
  } else if (provider == "anthropic") {
    store(s.anthropicModel, model);
    store(s.keys.anthropic, api_key);
  } else {
    // Reached by "ostrel" and by any unknown provider name. A free tier keeps an existing ostrelAi
    // key; the free-tier key fills it only when it is empty. Only this branch stores installId.
    if (text_member(object, "tier").value_or("") == "pro" && !api_key.empty()) {
      s.keys.ostrelAi = api_key;
      s.ostrelTier = "pro";
    } else {
      s.ostrelTier = "free";
      if (s.keys.ostrelAi.empty()) s.keys.ostrelAi = std::string(kFreeTierKey);
    }
    store(s.installId, text_member(object, "installId").value_or(""));
  }
  store(s.aiLabel, text_member(object, "label").value_or(""));
  store(s.extVersion, text_member(object, "extVersion").value_or(""));
}

void parse_settings_with_provider(Settings& settings, const Json& value) {
  parse_settings_object(settings, value);
  // An object-valued "aiProvider" was skipped by read_text as not text, so this call is what sets
  // s.aiProvider.
  if (const Json* provider = json_member(value, "aiProvider"); provider && provider->is_object()) {
    parse_ai_provider_object(settings, *provider);
  }
}

Json settings_to_json(const Settings& s) {
  // Leaves out the keys, installId, extVersion, aiLabel and warnings.
  return Json{
      {"storageMode", s.storageMode},
      {"macroDir", s.macroDir},
      {"aiProvider", s.aiProvider},
      {"ostrelTier", s.ostrelTier},
      {"anthropicModel", s.anthropicModel},
      {"openRouterModel", s.openRouterModel},
      {"localAIBaseURL", s.localAIBaseURL},
      {"localAIModel", s.localAIModel},
      {"failsafeCorner", s.failsafeCorner},
      {"mcpBridgeEnabled", s.mcpBridgeEnabled},
      {"desktopAppEnabled", s.desktopAppEnabled},
      {"playDesktopAnimations", s.playDesktopAnimations},
      {"mcpBridgePort", s.mcpBridgePort},
  };
}

ApiKeys parse_keys_json(const Json& value) {
  ApiKeys keys;
  if (!value.is_object()) return keys;
  // All five members are assigned, so an absent or non-text key clears that member to "".
  for (const auto& k : kKeyFields) keys.*k.field = text_member(value, k.name).value_or("");
  return keys;
}

Json keys_to_json(const ApiKeys& keys) {
  Json out = Json::object();
  for (const auto& k : kKeyFields) out[k.name] = keys.*k.field;
  return out;
}

Status save_settings(const Settings& settings) {
  // Set before either write, so the override changes even when saving then fails.
  set_macro_dir_override(settings.macroDir);
  const auto home = resolve_home_dir();
  if (auto saved = merge_json_file(home / "settings.json", settings_to_json(settings)); !saved) {
    return saved.error();
  }
  if (auto saved = merge_json_file(home / "keys.json", keys_to_json(settings.keys), FileAccess::OwnerOnly); !saved) {
    return saved.error();
  }
  return {};
}

}  // namespace ostrel
