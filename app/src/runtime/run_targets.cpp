/*
 * Turns a caller's macro name into a runnable desktop macro. The name check comes first and also
 * appends .js; the folder and file are then resolved through links, the file must lie inside the
 * folder, be UTF-8, and be marked desktop by directive or by a .d.js name.
 */
#include "runtime/run_targets.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// One range test covers DEL (0x7F) and the C1 block up to 0x9F.
bool forbidden_char(char32_t c) { return c < 0x20 || c == U':' || (c >= 0x7F && c <= 0x9F); }

// True when every component of `folder` begins `path`.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Compares whole components, so folder /m does not contain /mx/a, as a string prefix test would
  // claim.
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

}  // namespace

Result<std::string> validate_macro_name(std::string_view name) {
  const Error bad = Error::invalid(std::string(kBadMacroName));
  if (trim_text(name).empty()) return bad;
  if (name.front() == '/' || name.front() == '\\') return bad;
  for (char32_t c : utf8_code_points(name)) {
    if (forbidden_char(c)) return bad;
  }
  size_t start = 0;
  for (;;) {
    const size_t end = name.find_first_of("/\\", start);
    if (name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..") return bad;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (ends_with_ascii_case(name, ".js")) return std::string(name);
  return std::string(name) + ".js";
}

Result<AppRunTarget> resolve_app_run_target(std::string_view requested) {
  auto name = validate_macro_name(requested);
  if (!name) return name.error();
  const fs::path path = macro_path(*name);
  const fs::path folder = macro_dir();

  std::error_code ec;
  const fs::path real_folder = fs::canonical(folder, ec);
  if (ec) return Error::system_call(error_text(ec));
  // canonical needs the file to exist, so a missing macro fails here with the name in the message.
  const fs::path real_path = fs::canonical(path, ec);
  if (ec) return Error::system_call("Desktop macro '" + *name + "': " + error_text(ec));
  if (!lies_inside(real_path, real_folder)) return Error::denied("Macro path leaves the macro folder");

  auto text = read_file_string(real_path);
  if (!text) return text.error();
  if (!is_valid_utf8(*text)) return Error::malformed("the macro file is not valid UTF-8 text");

  const MacroDirective directive = detect_macro_directive(*text);
  // The suffix test runs on a lower-cased copy, so X.D.JS also counts.
  const bool desktop = directive == MacroDirective::Desktop ||
                       (directive == MacroDirective::None && ascii_lower(*name).ends_with(".d.js"));
  if (!desktop) {
    return Error::invalid("'" + *name +
                          "' is a browser macro; osr.app.run needs a .d.js macro or a use desktop-app directive");
  }
  return AppRunTarget{std::move(*name), std::move(*text)};
}

}  // namespace ostrel
