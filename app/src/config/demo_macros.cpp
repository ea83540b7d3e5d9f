#include "config/demo_macros.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.h"
#include "common/text.h"
#include "config/embedded_file.h"
#include "config/macro_folder.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

struct Rename {
  const char* old_name;
  const char* new_name;
};

constexpr Rename kRenames[] = {
    {"dino.d.js", "Play Chrome Dino Game.d.js"},
    {"dino_wayland.d.js", "Play Chrome Dino Game (Wayland).d.js"},
    {"Desktop App ClickAccuracyRange.d.js", "AccuracyTest_DesktopApp.d.js"},
};

std::string without_carriage_returns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

enum class Existing { Missing, Equal, Different };

Existing compare_with_file(const fs::path& path, std::string_view text) {
  int err = 0;
  auto bytes = read_regular_file_string(path, &err);
  if (!bytes) return err == ENOENT ? Existing::Missing : Existing::Different;
  // Text that cannot be read as UTF-8 is not ours either: it is kept like an edit.
  if (!is_valid_utf8(*bytes)) return Existing::Different;
  return without_carriage_returns(*bytes) == without_carriage_returns(text) ? Existing::Equal : Existing::Different;
}

bool exists_following_links(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path demo_macro_dir() { return macro_dir() / "Demo and QA Test Scripts" / "Desktop App (high speed)"; }

uint64_t install_demo_macros(const AtomicReplaceCalls& calls) {
  const fs::path dir = demo_macro_dir();
  for (const Rename& r : kRenames) {
    const fs::path from = dir / r.old_name;
    const fs::path to = dir / r.new_name;
    if (exists_following_links(from) && !exists_following_links(to)) {
      std::error_code ec;
      fs::rename(from, to, ec);
    }
  }
  uint64_t written = 0;
  for (const EmbeddedFile& file : demo_macro_files()) {
    const fs::path path = dir / std::string(file.name);
    const Existing existing = compare_with_file(path, file.text);
    if (existing == Existing::Equal) continue;
    // A lost copy costs nothing while nothing was backed up for it: the next
    // start writes it again. Once the user's copy is the backup, an unflushed
    // demo lost in a crash would be backed up over it at the next start.
    bool flush = false;
    if (existing == Existing::Different) {
      // The entry itself becomes the backup: a link in the demo's place stays
      // a link, and nothing behind it is written or copied out.
      fs::path backup = path;
      backup.replace_extension("js.bak");
      std::error_code ec;
      if (fs::is_directory(fs::symlink_status(path, ec))) continue;
      fs::rename(path, backup, ec);
      // Without a backup the user's copy would be lost: leave it for the next start.
      if (ec) continue;
      flush = true;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!replace_file_contents(path, file.text, flush, calls)) ++written;
  }
  return written;
}

}  // namespace ostrel
