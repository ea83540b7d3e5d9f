#pragma once
// Points the AI client's fixed endpoints (the Anthropic messages URL, the
// vendor service's host name) at test servers for the life of the object.

#include "ai/ai_provider_client.h"

namespace ostrel::test {

class ScopedAiEndpoints {
 public:
  explicit ScopedAiEndpoints(AiEndpoints endpoints) { set_ai_endpoints_for_testing(std::move(endpoints)); }
  ~ScopedAiEndpoints() { set_ai_endpoints_for_testing(std::nullopt); }
  ScopedAiEndpoints(const ScopedAiEndpoints&) = delete;
  ScopedAiEndpoints& operator=(const ScopedAiEndpoints&) = delete;
};

}  // namespace ostrel::test
