#pragma once
// What every host method answers: its JSON reply, or its error (a kind and
// a message; the wire shows "code: message").

#include <cmath>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

using HostReply = Result<Json>;

// The version get_version answers and stored reports carry.
inline constexpr std::string_view kHostVersion = "2.1.41";

// A number as replies write it: JSON has no NaN or infinity, so those are
// null, and so is an absent value.
inline Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
inline Json finite_or_null(const std::optional<double>& v) { return v ? finite_or_null(*v) : Json(nullptr); }

}  // namespace ostrel
