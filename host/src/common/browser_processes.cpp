#include "common/browser_processes.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/file_io.h"
#include "common/text.h"

namespace ostrel {
namespace {

struct BrowserName {
  std::string_view exe;
  std::string_view family;
};

constexpr std::array kBrowserNames = {
    BrowserName{"chrome", "chrome"},
    BrowserName{"google-chrome", "chrome"},
    BrowserName{"google-chrome-beta", "chrome"},
    BrowserName{"google-chrome-stable", "chrome"},
    BrowserName{"google-chrome-unstable", "chrome"},
    BrowserName{"chromium", "chromium"},
    BrowserName{"chromium-browser", "chromium"},
    BrowserName{"msedge", "edge"},
    BrowserName{"microsoft-edge", "edge"},
    BrowserName{"firefox", "firefox"},
    BrowserName{"firefox-bin", "firefox"},
    BrowserName{"firefox-esr", "firefox"},
    BrowserName{"brave", "brave"},
    BrowserName{"brave-browser", "brave"},
    BrowserName{"opera", "opera"},
    BrowserName{"vivaldi", "vivaldi"},
    BrowserName{"vivaldi-bin", "vivaldi"},
};

std::optional<uint32_t> parse_pid(std::string_view name) {
  uint32_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The arguments of a /proc/{pid}/cmdline text: NUL-separated, empty pieces
// dropped. Chromium rewrites its helpers' command lines into one text of the
// arguments joined by blanks; a command line that is one argument holding
// blanks is read back as its words.
std::vector<std::string> command_line_arguments(std::string_view cmdline) {
  auto pieces = [](std::string_view text, char separator) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(separator, start);
      if (end == std::string_view::npos) end = text.size();
      if (end > start) out.push_back(to_utf8_lossy(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  };
  std::vector<std::string> args = pieces(cmdline, '\0');
  if (args.size() == 1 && args[0].find(' ') != std::string::npos) return pieces(args[0], ' ');
  return args;
}

// Chromium's helpers (zygote, renderers, GPU process) carry "--type=";
// Firefox starts every helper of its own (content, socket, GPU, fork server)
// from its executable with "-contentproc".
bool is_helper_argument(const std::string& argument) {
  return argument.starts_with("--type=") || argument == "-contentproc";
}

}  // namespace

std::optional<std::string_view> browser_family(std::string_view lower_exe_name) {
  for (const auto& b : kBrowserNames) {
    if (b.exe == lower_exe_name) return b.family;
  }
  return std::nullopt;
}

std::vector<BrowserProcess> scan_browser_processes() {
  std::vector<BrowserProcess> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    const std::string base = "/proc/" + std::to_string(*pid);
    auto target = read_link(base + "/exe");
    if (!target) continue;
    std::string exe_path = to_utf8_lossy(*target);
    size_t slash = exe_path.rfind('/');
    std::string exe_name = slash == std::string::npos ? exe_path : exe_path.substr(slash + 1);
    if (!browser_family(ascii_lower(exe_name))) continue;
    auto cmdline = read_file_string(base + "/cmdline");
    if (!cmdline) continue;
    const std::vector<std::string> args = command_line_arguments(*cmdline);
    if (std::any_of(args.begin(), args.end(), is_helper_argument)) continue;
    BrowserProcess p;
    for (const auto& a : args) {
      if (a.starts_with("--user-data-dir=")) {
        p.user_data_dir = a.substr(std::string_view("--user-data-dir=").size());
        break;
      }
    }
    p.exe_name = std::move(exe_name);
    p.exe_path = std::move(exe_path);
    p.pid = *pid;
    found.push_back(std::move(p));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace ostrel
