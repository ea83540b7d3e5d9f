#pragma once
// Opening a web address in the user's browser.

#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// With a running-browser record whose "path" is a non-empty text, starts that
// program with "--user-data-dir={userDataDir}" (when given) and the address;
// otherwise hands the address to "xdg-open". Answers how the address was
// opened ("in {family}", "via xdg-open") once the child has started; it does
// not wait for the child.
Result<std::string> open_url_in_browser(const std::string& url, const std::optional<Json>& target);

}  // namespace ostrel
