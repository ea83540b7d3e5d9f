#pragma once
// The vendor AI service's free-tier key, which settings files and replies
// carry in place of a real key.

#include <string_view>

#include "common/text.h"

namespace ostrel {

// The placeholder key of the vendor AI service's free tier.
inline constexpr std::string_view kFreeTierKey = "kestrel-tier-open";

// True for a blank key and for the placeholder key (ASCII case ignored,
// blanks around it ignored).
inline bool is_free_tier_key(std::string_view key) {
  std::string_view trimmed = trim_text(key);
  if (trimmed.empty()) return true;
  return trimmed.size() == kFreeTierKey.size() && ascii_lower(trimmed) == kFreeTierKey;
}

}  // namespace ostrel
