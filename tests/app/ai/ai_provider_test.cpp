/*
 * Checks how resolve_ai_provider turns Settings into a ResolvedAiProvider and how
 * describe_ai_provider and join_tool_call_labels word the result for display. Each case starts
 * from default_settings() with only the provider id and the install id changed, so every other
 * field shows its default resolution.
 */
#include "ai/ai_provider.h"

#include <gtest/gtest.h>

#include "shared/shared_state.h"

namespace ostrel {
namespace {

// The install id is fixed so that the free-tier cases can expect it back verbatim as both api_key
// and install_id.
Settings with_provider(const std::string& id) {
  Settings s = default_settings();
  s.aiProvider = id;
  s.installId = "ABCDefgh7315jkmnPQRS";
  return s;
}

// An empty provider id resolves to a default-constructed result, and describe_ai_provider words
// that as "not configured".
TEST(AiProvider, NotConfigured) {
  auto r = resolve_ai_provider(with_provider(""));
  EXPECT_EQ(r, ResolvedAiProvider{});
  EXPECT_EQ(describe_ai_provider(r), "not configured");
}

// Both a known id and an unrecognised one take the vendor-service path, and provider keeps the id
// exactly as given. With this key text, the result is the free tier: the install id is sent as the
// API key, and ext_version falls back to its built-in value because extVersion is unset.
TEST(AiProvider, VendorServiceFreeTierSendsTheInstallId) {
  for (const char* id : {"ostrel", "something-else"}) {
    Settings s = with_provider(id);
    s.keys.ostrelAi = "  KESTREL-TIER-OPEN ";
    s.ostrelTier = "pro";  // the tier setting does not enter the label
    auto r = resolve_ai_provider(s);
    EXPECT_EQ(r.provider, id);
    EXPECT_EQ(r.api_key, "ABCDefgh7315jkmnPQRS");
    EXPECT_EQ(r.base_url, kOstrelAiBaseUrl);
    EXPECT_EQ(r.model, "ostrel-free");
    EXPECT_EQ(r.label, "Ostrel AI (free tier)");
    EXPECT_EQ(r.install_id, "ABCDefgh7315jkmnPQRS");
    EXPECT_EQ(r.ext_version, "app-2.1.41");
    EXPECT_EQ(describe_ai_provider(r), "Ostrel AI (free tier) (ostrel-free)");
  }
}

// Any other key is passed through as api_key and gives the PRO label. A set extVersion replaces
// the fallback version.
TEST(AiProvider, VendorServiceProKey) {
  Settings s = with_provider("ostrel");
  s.keys.ostrelAi = "pro-key";
  s.extVersion = "3.0.1";
  auto r = resolve_ai_provider(s);
  EXPECT_EQ(r.api_key, "pro-key");
  EXPECT_EQ(r.label, "Ostrel AI (PRO tier)");
  EXPECT_EQ(r.ext_version, "3.0.1");
}

// The local provider falls back to kLocalAiDefaultBaseUrl with an empty model and key, and the
// description then reads "default model". For anthropic, neither key nor base URL comes through
// even though a key is set. For openrouter, aiLabel replaces the label in both the result and the
// description.
TEST(AiProvider, LocalAnthropicOpenRouter) {
  auto local = resolve_ai_provider(with_provider("local"));
  EXPECT_EQ(local.base_url, kLocalAiDefaultBaseUrl);
  EXPECT_EQ(local.model, "");
  EXPECT_EQ(local.api_key, "");
  EXPECT_EQ(describe_ai_provider(local), "Local AI (default model)");

  Settings s = with_provider("local");
  s.localAIBaseURL = "http://box:8080/v1";
  s.localAIModel = "qwen";
  s.keys.local = "lk";
  local = resolve_ai_provider(s);
  EXPECT_EQ(local.base_url, "http://box:8080/v1");
  EXPECT_EQ(local.api_key, "lk");
  EXPECT_EQ(describe_ai_provider(local), "Local AI (qwen)");

  s = with_provider("anthropic");
  s.keys.anthropic = "kestrel-tier-open";
  s.anthropicModel = "claude-x";
  auto anthropic = resolve_ai_provider(s);
  EXPECT_EQ(anthropic.api_key, "");
  EXPECT_EQ(anthropic.base_url, "");
  EXPECT_EQ(anthropic.label, "Anthropic");

  s = with_provider("openrouter");
  s.keys.openrouter = "or-key";
  s.aiLabel = "My router";
  auto router = resolve_ai_provider(s);
  EXPECT_EQ(router.api_key, "or-key");
  EXPECT_EQ(router.base_url, kOpenRouterBaseUrl);
  EXPECT_EQ(router.label, "My router");
  EXPECT_EQ(describe_ai_provider(router), "My router (default model)");
}

// Labels are joined with a space, a middle dot (U+00B7) and a space, and an empty list gives an
// empty string. The SharedState overload joins the calls held in state.mcp_calls in list order.
TEST(AiProvider, JoinToolCallLabels) {
  EXPECT_EQ(join_tool_call_labels(std::vector<ActiveToolCall>{}), "");
  EXPECT_EQ(join_tool_call_labels(std::vector<ActiveToolCall>{{1, "a"}}), "a");
  EXPECT_EQ(join_tool_call_labels(std::vector<ActiveToolCall>{{1, "a"}, {2, "b"}}), "a \u00b7 b");
  SharedState state(default_settings());
  state.mcp_calls.lock()->calls = {{1, "run_macro"}, {2, "read_log"}};
  EXPECT_EQ(join_tool_call_labels(state), "run_macro · read_log");
}

}  // namespace
}  // namespace ostrel
