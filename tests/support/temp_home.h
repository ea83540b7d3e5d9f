#pragma once
// A private HOME and XDG_DATA_HOME (and XDG_CONFIG_HOME) for one test, removed
// afterwards. Child processes started while it lives inherit it.

#include <filesystem>

#include "support/scoped_env.h"

namespace ostrel::test {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& data_home() const { return data_home_; }
  // The program's data folder: XDG_DATA_HOME/"Ostrel RPA" (not created).
  std::filesystem::path data_folder() const { return data_home_ / "Ostrel RPA"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path home_;
  std::filesystem::path data_home_;
  ScopedEnv env_;
};

// A fresh empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace ostrel::test
