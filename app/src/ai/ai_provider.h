#pragma once
// Which AI service the application talks to, with which key, model and label.

#include <string>
#include <vector>

#include "config/settings.h"
#include "shared/state_types.h"

namespace ostrel {

struct SharedState;

struct ResolvedAiProvider {
  std::string provider;
  std::string api_key;
  std::string base_url;
  std::string model;
  std::string label;
  std::string install_id;
  std::string ext_version;
  bool operator==(const ResolvedAiProvider&) const = default;
};

inline constexpr std::string_view kLocalAiDefaultBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr std::string_view kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kOstrelAiBaseUrl = "https://ai.ostrel.app/v1";

// All fields empty when no provider is configured. Never fails.
ResolvedAiProvider resolve_ai_provider(const Settings& settings);

// "{label} ({model})", "default model" for an empty model; "not configured"
// without a provider.
std::string describe_ai_provider(const ResolvedAiProvider& provider);

// The labels joined with " · ".
std::string join_tool_call_labels(const std::vector<ActiveToolCall>& calls);
std::string join_tool_call_labels(SharedState& state);

}  // namespace ostrel
