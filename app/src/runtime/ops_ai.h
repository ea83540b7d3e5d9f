#pragma once
// The configured AI model for a desktop macro: questions with optional
// stored images (answered as text or as a JSON value), and the screen point
// of a described element.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "ai/ai_provider_client.h"
#include "runtime/run_thread_context.h"

namespace ostrel {

struct SharedState;

// "aiAsk": the model's answer as text, or in JSON mode the JSON value it
// holds (asking once more with a correction when the first reply is none).
Result<Json> op_ai_ask(BridgeContext& context, const Json& params);

// "aiFind": {x, y, scope: "desktop"}, the screen point the model names on a
// screenshot of the screen or of an area.
Result<Json> op_ai_find(BridgeContext& context, const Json& params);

// "aiComputerUse": refused in this program.
Result<Json> op_ai_computer_use(BridgeContext& context, const Json& params);

// One AI request on the run's thread. A stop request ends the transfer, and
// the operation then fails with the stop text as every operation does after
// a stop, so that the run ends as stopped rather than as failed.
Result<AiAnswer> ai_request_for_run(SharedState& state, const ResolvedAiProvider& provider, std::string_view prompt,
                                    std::span<const std::vector<uint8_t>> images, const AiTask& task);

}  // namespace ostrel
