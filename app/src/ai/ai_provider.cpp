/*
 * Resolves the stored settings into the provider, key, base URL, model and label that a request
 * uses. It also builds the short texts that describe the provider and the running tool calls.
 */
#include "ai/ai_provider.h"

#include "common/host_reply.h"
#include "datafiles/free_tier_key.h"
#include "shared/shared_state.h"

namespace ostrel {

ResolvedAiProvider resolve_ai_provider(const Settings& s) {
  ResolvedAiProvider r;
  if (s.aiProvider.empty()) return r;
  r.provider = s.aiProvider;
  // Any provider name other than the three listed takes the Ostrel AI key here and the Ostrel AI
  // branch below.
  const std::string& key = r.provider == "local"        ? s.keys.local
                           : r.provider == "anthropic"  ? s.keys.anthropic
                           : r.provider == "openrouter" ? s.keys.openrouter
                                                        : s.keys.ostrelAi;
  // A free-tier key is never sent as the API key.
  if (!is_free_tier_key(key)) r.api_key = key;
  std::string builtin_label;
  if (r.provider == "local") {
    r.base_url = s.localAIBaseURL.empty() ? std::string(kLocalAiDefaultBaseUrl) : s.localAIBaseURL;
    r.model = s.localAIModel;
    builtin_label = "Local AI";
  } else if (r.provider == "anthropic") {
    // No base URL is set here; the Anthropic client takes its URL from ai_endpoints.
    r.model = s.anthropicModel;
    builtin_label = "Anthropic";
  } else if (r.provider == "openrouter") {
    r.base_url = std::string(kOpenRouterBaseUrl);
    r.model = s.openRouterModel;
    builtin_label = "OpenRouter";
  } else {
    r.base_url = std::string(kOstrelAiBaseUrl);
    r.model = "ostrel-free";
    // The free tier identifies the installation by its id.
    if (r.api_key.empty()) r.api_key = s.installId;
    // The tier follows the stored key, not r.api_key, which may hold the install id by now.
    builtin_label = std::string("Ostrel AI (") + (is_free_tier_key(s.keys.ostrelAi) ? "free" : "PRO") + " tier)";
  }
  // A label the user set overrides the built-in one.
  r.label = s.aiLabel.empty() ? builtin_label : s.aiLabel;
  r.install_id = s.installId;
  // Without an extension version, the host's own version is used with an "app-" prefix.
  r.ext_version = s.extVersion.empty() ? "app-" + std::string(kHostVersion) : s.extVersion;
  return r;
}

std::string describe_ai_provider(const ResolvedAiProvider& p) {
  if (p.provider.empty()) return "not configured";
  return p.label + " (" + (p.model.empty() ? std::string("default model") : p.model) + ")";
}

std::string join_tool_call_labels(const std::vector<ActiveToolCall>& calls) {
  std::string out;
  for (const auto& call : calls) {
    if (!out.empty()) out += " · ";
    out += call.label;
  }
  return out;
}

// The temporary returned by lock() lives until the end of the full expression, so the calls are
// read through it until the join has finished.
std::string join_tool_call_labels(SharedState& state) { return join_tool_call_labels(state.mcp_calls.lock()->calls); }

}  // namespace ostrel
