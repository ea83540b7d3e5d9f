/*
 * Finds the macro folder (a process-wide override, else "macros" in the home folder), maps
 * folder-relative names to paths and back, lists the ".js" files below it, writes new or existing
 * macro files and classifies each macro as desktop or browser. scan_macro_folder drives the
 * classification: list_macros walks the tree, then each file's first bytes go through
 * read_directive, detect_macro_directive, directive_of_line and directive_of_quoted. Two pieces of
 * state are shared across threads, the override and the directive cache, each behind its own
 * mutex. The data-folder helpers at the end create their "files" subfolder on every call.
 */
#include "config/macro_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/file_io.h"
#include "common/text.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// Bounds both the listing walk and the stale-save cleanup: the root is depth 0, so folders down to
// depth 6 are read but none below.
constexpr int kMaxFolderDepth = 6;
// Only this many leading bytes are read for classification, so a directive lying beyond them is
// never seen.
constexpr size_t kDirectiveWindow = 4096;

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}

std::optional<std::string>& override_value() {
  static std::optional<std::string> value;
  return value;
}

using FileTime = std::optional<std::chrono::system_clock::time_point>;

// Keyed by folder-relative name; a stored directive is reused only while the file's modification
// time equals the stored one.
struct DirectiveCache {
  std::mutex mutex;
  std::map<std::string, std::pair<FileTime, MacroDirective>> entries;
};

DirectiveCache& directive_cache() {
  static DirectiveCache cache;
  return cache;
}

// Exact match on the text between the quotes, so "use  browser" with two spaces gives None.
MacroDirective directive_of_quoted(std::string_view inner) {
  if (inner == "use desktop-app") return MacroDirective::Desktop;
  if (inner == "use browser") return MacroDirective::Browser;
  return MacroDirective::None;
}

// First tries the quoted directive followed directly by one ";" as a prefix, so code may follow on
// the same line. Otherwise the line must be the quoted directive alone: for 'use desktop-app';;
// the semicolons are stripped, leaving 'use desktop-app', which gives Desktop; "use browser' with
// mismatched quotes gives None.
MacroDirective directive_of_line(std::string_view line) {
  for (char q : {'"', '\''}) {
    for (std::string_view word : {std::string_view("use desktop-app"), std::string_view("use browser")}) {
      std::string prefix;
      prefix += q;
      prefix += word;
      prefix += q;
      prefix += ';';
      if (line.starts_with(prefix)) return directive_of_quoted(word);
    }
  }
  while (!line.empty() && line.back() == ';') line.remove_suffix(1);
  line = trim_text(line);  // the front is already trimmed
  // A single quote character alone would otherwise count as both the opening and the closing
  // quote.
  if (line.size() < 2) return MacroDirective::None;
  const char q = line.front();
  if ((q != '"' && q != '\'') || line.back() != q) return MacroDirective::None;
  return directive_of_quoted(line.substr(1, line.size() - 2));
}

MacroDirective read_directive(const fs::path& path) {
  // The open does not wait, and only a regular file is read: a FIFO among the
  // macros would hold the window until a writer came.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat meta {};
  // A failed open or stat, or a file that is not regular, classifies as None, and the caller
  // caches that result.
  if (!fd.valid() || ::fstat(fd.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) return MacroDirective::None;
  std::string buf(kDirectiveWindow, '\0');
  const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n < 0) return MacroDirective::None;
  // Shrinks the buffer to the bytes actually read, so the zero fill is never scanned.
  buf.resize(static_cast<size_t>(n));
  return detect_macro_directive(to_utf8_lossy(buf));
}

}  // namespace

// Trimmed to empty, the override is cleared and macro_dir falls back to "macros" in the home
// folder.
void set_macro_dir_override(std::string_view dir) {
  std::string_view trimmed = trim_text(dir);
  std::lock_guard guard(override_mutex());
  if (trimmed.empty()) {
    override_value().reset();
  } else {
    override_value() = std::string(trimmed);
  }
}

fs::path macro_dir() {
  std::optional<std::string> over;
  {
    std::lock_guard guard(override_mutex());
    // Copied under the lock, so the path building and the folder creation that follow run without
    // holding it.
    over = override_value();
  }
  fs::path dir = over ? fs::path(*over) : resolve_home_dir() / "macros";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// The "<=" takes the part after the last separator too. "a//../b\c.js" splits into "a", "", "..",
// "b" and "c.js", giving <folder>/a/b/c.js: ".." is dropped, not resolved.
fs::path macro_path(std::string_view name) {
  fs::path path = macro_dir();
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") path /= std::string(part);
    start = end + 1;
  }
  return path;
}

namespace {

// A path below `root` as a "/"-separated name, as the listing writes it.
std::string relative_name(const fs::path& path, const fs::path& root) {
  // Purely lexical, with no file-system access; backslashes become "/".
  std::string name = to_utf8_lossy(path.lexically_relative(root).string());
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

}  // namespace

std::optional<std::string> macro_name_of(const fs::path& path) {
  std::error_code ec;
  const fs::path folder = fs::canonical(macro_dir(), ec);
  if (ec) return std::nullopt;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  const auto in_folder = [&folder](const fs::path& file) -> std::optional<std::string> {
    const fs::path relative = file.lexically_relative(folder);
    // Empty means there is no relative path, ".." means the file is outside the folder and "."
    // means it is the folder itself.
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".") return std::nullopt;
    return relative_name(file, folder);
  };
  const fs::path name = absolute.filename();
  // First only the parent is resolved, so a link /m/x.js in the folder /m that points elsewhere
  // still answers "x.js".
  if (!name.empty() && name != "." && name != "..") {
    const fs::path parent = fs::canonical(absolute.parent_path(), ec);
    if (!ec) {
      if (auto found = in_folder(parent / name)) return found;
    }
  }
  // Fails for a file that does not exist, which then has no name.
  const fs::path file = fs::canonical(absolute, ec);
  if (ec) return std::nullopt;
  return in_folder(file);
}

void walk_macro_folder(const fs::path& root, const fs::path& folder, int depth, std::vector<std::string>& names) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  // Hidden entries are skipped, folders included. is_directory follows links, so linked folders
  // are walked and only the depth limit stops a cycle.
  for (const fs::directory_entry& entry : it) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.starts_with(".")) continue;
    std::error_code type_ec;
    if (fs::is_directory(entry.path(), type_ec)) {
      if (depth < kMaxFolderDepth) walk_macro_folder(root, entry.path(), depth + 1, names);
      continue;
    }
    if (file_name.size() >= 3 && file_name.ends_with(".js")) names.push_back(relative_name(entry.path(), root));
  }
}

namespace {

// Cleans each folder before the depth check, so a folder at depth 6 is cleaned but not descended.
// Links to folders are not followed.
void remove_stale_saves_below(const fs::path& folder, int depth) {
  remove_stale_save_files(folder);
  if (depth >= kMaxFolderDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().filename().string().starts_with(".")) continue;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) remove_stale_saves_below(entry.path(), depth + 1);
  }
}

}  // namespace

void remove_stale_macro_and_file_saves() {
  remove_stale_saves_below(macro_dir(), 0);
  // Only the top level of the files folder is cleaned.
  remove_stale_save_files(files_dir());
}

Status write_macro_file(std::string_view name, std::string_view text) {
  return replace_user_file(macro_path(name), text);
}

Result<std::string> first_free_macro_name(std::string_view stem, std::string_view ending,
                                          const std::function<Result<bool>(const std::string& name)>& claim) {
  // The loop has no upper bound: it ends only when claim takes a name or fails. n = 1 gives
  // "{stem}{ending}" and n = 2 gives "{stem}-2{ending}".
  for (uint64_t n = 1;; ++n) {
    std::string name(stem);
    if (n > 1) name += "-" + std::to_string(n);
    name += ending;
    Result<bool> taken = claim(name);
    if (!taken) return taken.error();
    if (*taken) return name;
  }
}

Result<std::string> write_new_macro_file(std::string_view stem, std::string_view ending, std::string_view text) {
  const auto claim_new_file = [](const std::string& name) -> Result<bool> {
    const fs::path path = macro_path(name);
    // Exclusive: a name already there, even a link that leads nowhere, fails.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // A taken name moves on to the next number; any other error ends the search.
    if (errno == EEXIST) return false;
    return Error::system_call("cannot write " + path.string() + ": " + os_error_text(errno));
  };
  Result<std::string> name = first_free_macro_name(stem, ending, claim_new_file);
  if (!name) return name;
  if (Status written = write_macro_file(*name, text); !written) {
    // Only while still empty: what another program wrote there meanwhile stays.
    const fs::path path = macro_path(*name);
    struct stat st {};
    // lstat rather than stat, so a link put there meanwhile is not followed and is left in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
    return written.error();
  }
  return name;
}

std::vector<std::string> list_macros() {
  const fs::path root = macro_dir();
  std::vector<std::string> names;
  walk_macro_folder(root, root, 0, names);
  // std::string ordering, so names sort by bytes and "B.js" comes before "a.js".
  std::sort(names.begin(), names.end());
  return names;
}

MacroDirective detect_macro_directive(std::string_view text) {
  size_t start = 0;
  for (int line_no = 0; line_no < 20 && start <= text.size(); ++line_no) {
    size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    line = trim_text(line);
    if (!line.empty() && !line.starts_with("//")) return directive_of_line(line);
    if (last) break;
    start = end + 1;
  }
  return MacroDirective::None;
}

void scan_macro_folder(std::vector<MacroEntry>& macros, std::optional<WaitClock::time_point>& last_scan,
                       WaitClock& clock) {
  // Built aside and moved in at the end, so `macros` is replaced whole.
  std::vector<MacroEntry> entries;
  DirectiveCache& cache = directive_cache();
  for (std::string& name : list_macros()) {
    const fs::path path = macro_path(name);
    // Taken before the file is read. Two times that cannot be read both compare equal, so such a
    // file's cached entry is reused.
    const FileTime mtime = file_modified_time(path);
    std::optional<MacroDirective> directive;
    {
      std::lock_guard guard(cache.mutex);
      auto it = cache.entries.find(name);
      if (it != cache.entries.end() && it->second.first == mtime) directive = it->second.second;
    }
    if (!directive) {
      // The file is read without the cache lock held, so other scans are not blocked meanwhile.
      directive = read_directive(path);
      std::lock_guard guard(cache.mutex);
      cache.entries.insert_or_assign(name, std::make_pair(mtime, *directive));
    }
    // An explicit directive wins over the name. "x.D.JS" without a directive is desktop, but
    // "y.d.js" with "use browser" is not.
    bool desktop = *directive == MacroDirective::Desktop ||
                   (*directive == MacroDirective::None && ends_with_ascii_case(name, ".d.js"));
    entries.push_back(MacroEntry{std::move(name), desktop});
  }
  macros = std::move(entries);
  last_scan = clock.now();
}

fs::path data_dir() {
  fs::path dir = data_folder();
  std::error_code ec;
  // The error is ignored, so the returned folder may lack "files".
  fs::create_directories(dir / "files", ec);
  return dir;
}

fs::path files_dir() { return data_dir() / "files"; }

}  // namespace ostrel
