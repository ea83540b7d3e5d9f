#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding), strict on input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ostrel {

std::string base64_encode(std::span<const uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Refuses white space, other alphabets, missing or misplaced padding and
// non-zero trailing bits. Error texts: "Invalid input length: {n}",
// "Invalid symbol {b}, offset {i}.", "Invalid last symbol {b}, offset {i}.",
// "Invalid padding".
Result<std::vector<uint8_t>> base64_decode(std::string_view text);

}  // namespace ostrel
