/*
 * Creates uniquely named folders under the system temporary folder and removes them, with
 * everything in them, when the owning TempDir or TempHome is destroyed. TempHome also makes home
 * and data subfolders and points HOME and the XDG variables at them through its env_ member.
 */
#include "support/temp_home.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace ostrel::test {
namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-test-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern becomes the path of the
  // created folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload is used so that a failed removal never throws out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() : root_(make_temp_dir()), home_(root_ / "home"), data_home_(root_ / "data") {
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(data_home_);
  env_.set("HOME", home_.string());
  env_.set("XDG_DATA_HOME", data_home_.string());
  env_.set("XDG_CONFIG_HOME", (home_ / ".config").string());
}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace ostrel::test
