#include "runtime/ops_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_io.h"
#include "common/text.h"
#include "config/macro_folder.h"
#include "dispatch/unavailable_methods.h"
#include "runtime/bridge_params.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The longest name of one file that the file systems take, in bytes.
constexpr size_t kLongestFileName = 255;

// The name that the macro passed as `parameter` (`given`), stored as `stored`,
// when it cannot name a file of the folder: refused before anything is
// touched, in the words of the function called.
Status check_stored_name(std::string_view given, std::string_view stored, std::string_view label,
                         std::string_view parameter) {
  const std::string start = std::string(label) + ": " + std::string(parameter);
  if (given.empty()) return Error::general(start + " is empty: pass the name of a file");
  if (stored.size() > kLongestFileName) {
    return Error::general(start + " makes a file name of " + std::to_string(stored.size()) + " bytes ('" +
                          to_utf8_lossy(stored.substr(0, 24)) + "…'); a file name has at most " +
                          std::to_string(kLongestFileName));
  }
  return {};
}

}  // namespace

Result<Json> op_files_list(BridgeContext&, const Json&) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(files_dir(), ec);
  if (!ec) {
    for (const fs::directory_entry& entry : it) {
      const std::string name = entry.path().filename().string();
      // The program's own temporary file of a write in progress, or of one its
      // process's end cut short: not a file of the macro's.
      if (temporary_file_owner(name)) continue;
      names.push_back(to_utf8_lossy(name));
    }
  }
  std::sort(names.begin(), names.end());
  Json list = Json::array();
  for (auto& name : names) list.push_back(std::move(name));
  return list;
}

Result<Json> op_files_exists(BridgeContext&, const Json& params) {
  const auto path = stored_file_path(json_string_or(params, "name", ""), "osr.files.exists");
  if (!path) return path.error();
  std::error_code ec;
  return Json(fs::exists(*path, ec));
}

Result<Json> op_files_remove(BridgeContext&, const Json& params) {
  const std::string name = json_string_or(params, "name", "");
  const auto path = stored_file_path(name, "osr.files.remove");
  if (!path) return path.error();
  OSTREL_TRY(check_stored_name(name, name, "osr.files.remove", "name"));
  if (::unlink(path->c_str()) != 0) return Error::general("osr.files.remove: " + display_to_string(errno));
  return Json(true);
}

Result<Json> op_text_read(BridgeContext&, const Json& params) {
  const std::string file = json_string_or(params, "file", "");
  std::vector<std::string> candidates{file};
  if (file.find('.') == std::string::npos) {
    candidates.push_back(file + ".txt");
    candidates.push_back(file + ".csv");
  }
  for (const std::string& candidate : candidates) {
    const auto path = stored_file_path(candidate, "osr.text.read");
    if (!path) return path.error();
    // Regular files only: the open of a FIFO would wait for a writer.
    auto text = read_regular_file_string(*path);
    if (text && is_valid_utf8(*text)) return Json(std::move(*text));
  }
  return Error::general("osr.text.read: no stored file named '" + file + "'");
}

Result<Json> op_text_write(BridgeContext&, const Json& params) {
  const std::string file = json_string_or(params, "file", "out.txt");
  std::string name = file;
  if (name.find('.') == std::string::npos) name += ".txt";
  const auto path = stored_file_path(name, "osr.text.write");
  if (!path) return path.error();
  OSTREL_TRY(check_stored_name(file, name, "osr.text.write", "file"));
  if (auto written = replace_user_file(*path, json_string_or(params, "text", "")); !written) {
    return written.error().with_context("osr.text.write");
  }
  return Json(name);
}

Result<Json> op_clipboard_read(BridgeContext&, const Json&) {
  auto text = read_clipboard_text();
  if (!text) return text.error().with_context("osr.clipboard.read");
  return Json(std::move(*text));
}

Result<Json> op_clipboard_write(BridgeContext&, const Json& params) {
  if (auto written = write_clipboard_text(json_string_or(params, "text", "")); !written) {
    return written.error().with_context("osr.clipboard.write");
  }
  return Json(nullptr);
}

}  // namespace ostrel
