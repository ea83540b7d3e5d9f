#pragma once
// The client of the AI providers: one prompt with zero or more PNG images in,
// one text answer out. The OpenAI-style chat-completions form serves every
// provider except "anthropic", which has its messages form. Failures of the
// provider are of kind ai_request_failed, whose texts begin "E353: ".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "ai/ai_provider.h"
#include "ai/ai_images.h"
#include "net/https_client.h"

namespace ostrel {

// How coordinates in a reply are meant: pixels of the image as sent, or 0 to
// 1000 across it.
enum class CoordSpace { Pixels, Normalized1000 };

struct AiAnswer {
  std::string text;                      // never empty
  std::vector<ImageScale> image_scales;  // one per image given, same order
  CoordSpace coord_space = CoordSpace::Pixels;
};

// What the caller does: the name the provider sees in "X-OSR-Task" and the
// answer's token limit.
struct AiTask {
  std::string_view name;
  uint32_t max_tokens = 0;
};
inline constexpr AiTask kAiAskTask{"ai.ask", 1024};
inline constexpr AiTask kAiFindTask{"ai.find", 256};
inline constexpr AiTask kOcrReadTask{"ocr.read", 1024};

inline constexpr std::chrono::seconds kAiRequestTimeout{120};
// At most this much of an error body is read.
inline constexpr size_t kAiErrorBodyBudget = 10 * 1024 * 1024;
// Characters of an error body that its error text shows.
inline constexpr size_t kAiErrorBodyExcerpt = 300;

inline constexpr std::string_view kNoAiProviderText =
    "osr.ai: no AI provider configured — enable the desktop app in the extension's Settings > Desktop App and "
    "apply its AI settings, or set one in the app";
inline constexpr std::string_view kNoAnthropicKeyText = "osr.ai: no Anthropic API key";
inline constexpr std::string_view kAnthropicDefaultModel = "claude-opus-4-8";
// The vendor's AI service: a base URL that holds this host name gets the
// service's own headers and query.
inline constexpr std::string_view kOstrelAiHost = "ai.ostrel.app";
inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";

// Sends one request and waits for the answer (at most kAiRequestTimeout plus
// the image work), on the calling thread. Images over the pixel budget are
// scaled down first; an image that fails ends the call before anything is
// sent. `cancelled` is polled while the request waits; when it turns true the
// transfer ends within about 100 ms and the call fails with the provider's
// "request failed" text (a caller that cancels on a stop request reports the
// stop itself). The key never appears in an error text.
Result<AiAnswer> ai_provider_request(const ResolvedAiProvider& provider, std::string_view prompt,
                                     std::span<const std::vector<uint8_t>> images, const AiTask& task,
                                     const CancelCheck& cancelled = {});

// The error of a request that got no answer (a failure) or an HTTP status of
// 400 or more, of kind ai_request_failed: "E353: {label} request failed: {}"
// or "E353: {label} API returned HTTP {status}. {first 300 characters of the
// body}". Each place where `hidden` (the key) occurs in the outside text is
// masked.
Error ai_http_result_error(std::string_view label, const HttpOutcome& failed, std::string_view hidden = {});

// "E353: {label} returned unreadable JSON: {json_error_text}", the key masked,
// with the reader's error as its cause.
Error unreadable_json_error(std::string_view label, const Error& parsed, std::string_view hidden = {});

// Walks an Anthropic "content" array: each call answers the "text" of the
// next element that has a string "text", skipping the others.
class AiContentTextBlocks {
 public:
  explicit AiContentTextBlocks(const Json& content) : content_(content) {}
  std::optional<std::string_view> next();

 private:
  const Json& content_;
  size_t at_ = 0;
};

// Where the client sends what does not come from the settings. Tests point
// these at loopback servers through set_ai_endpoints_for_testing.
struct AiEndpoints {
  std::string anthropic_messages_url;
  std::string ostrel_ai_host;
};
AiEndpoints ai_endpoints();
// Test rig only: replaces the endpoints, or with nothing puts the built-in
// ones back.
void set_ai_endpoints_for_testing(std::optional<AiEndpoints> endpoints);

}  // namespace ostrel
