#pragma once
// Browser processes found in /proc: their executables and profiles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// One running browser main process.
struct BrowserProcess {
  std::string exe_name;                      // file name of the executable, as found
  std::string exe_path;                      // target of /proc/{pid}/exe
  std::optional<std::string> user_data_dir;  // the first "--user-data-dir=" argument
  uint32_t pid = 0;
};

// The family of a lower-cased executable name ("chrome", "edge", ...), or
// none when the name is not a browser's.
std::optional<std::string_view> browser_family(std::string_view lower_exe_name);

// Browser main processes, by pid ascending; helpers (Chromium's "--type=",
// also inside a command line rewritten into one text, and Firefox's
// "-contentproc") are left out.
std::vector<BrowserProcess> scan_browser_processes();

}  // namespace ostrel
