#pragma once
// What every host method answers: its JSON reply, or its error text
// ("prefix: detail").

#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

using HostReply = Result<Json>;

// The version get_version answers and stored reports carry.
inline constexpr std::string_view kHostVersion = "2.1.41";

}  // namespace ostrel
