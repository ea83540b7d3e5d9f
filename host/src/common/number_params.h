#pragma once
// Counts and times in method parameters: the readers shared by the methods,
// each answering nothing for a value it does not accept.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace ostrel {

// A JSON integer of 0 or more, as written: 5.0 is not one.
std::optional<uint64_t> non_negative_integer(const Json* value);

// params[key] when it is a whole number of 0 or more (5.0 counts); values
// beyond the signed 64-bit range saturate.
std::optional<int64_t> whole_non_negative(const Json& params, std::string_view key);

// The same over the whole unsigned 64-bit range.
std::optional<uint64_t> whole_count(const Json& params, std::string_view key);

}  // namespace ostrel
