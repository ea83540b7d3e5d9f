#pragma once
// Typing: literal characters and "${...}" key tokens (see text_tokens.h),
// tapped, or pressed and held, or released.

#include <optional>
#include <stop_token>
#include <string_view>

#include "common/host_reply.h"

namespace ostrel {

// Types the text. With `hold`, its keys and modifiers are pressed (true) or
// released (false) instead of tapped. Errors: the first bad token's
// "bad_key: " text, or the input back end's text. A stop ends a wait for the
// user's consent.
Status send_text(std::string_view text, std::optional<bool> hold = std::nullopt, std::stop_token stop = {});

// The host method send_text: {"text", "hold"?}.
HostReply send_text_method(const Json& params, std::stop_token stop);

}  // namespace ostrel
