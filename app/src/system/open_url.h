#pragma once
// Opening a web address in the user's browser, and a folder in the file
// manager.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace ostrel {

// With a running-browser record whose "path" is a non-empty text, starts that
// program with "--user-data-dir={userDataDir}" (when given) and the address;
// otherwise hands the address to "xdg-open". Answers how the address was
// opened ("in {family}", "via xdg-open") once the child has started; it does
// not wait for the child. A failed start names the program that did not start
// and, for "xdg-open", what to install.
Result<std::string> open_url_in_browser(const std::string& url, const std::optional<Json>& target);

// Hands the folder to "xdg-open", which shows it in the file manager; done
// once the child has started. The error names "xdg-open" and what to install.
Status show_folder(const std::filesystem::path& folder);

}  // namespace ostrel
