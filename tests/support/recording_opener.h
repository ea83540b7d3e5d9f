// An "xdg-open" first on PATH that records its arguments, one file per call.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

class RecordingOpener {
 public:
  // PATH is set through `env` when given (so that a test's own later changes
  // of PATH are undone in order), else through the opener's own.
  explicit RecordingOpener(ScopedEnv* env = nullptr) {
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(calls_folder());
    const auto script = dir_.path() / "bin" / "xdg-open";
    const std::string calls = calls_folder().string();
    std::ofstream(script) << "#!/bin/sh\n"
                          << "printf '%s\\0' \"$@\" > \"" << calls << "/call.$$.tmp\"\n"
                          << "mv \"" << calls << "/call.$$.tmp\" \"" << calls << "/call.$$\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    (env ? *env : own_env_).set("PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  // The argument lists of the calls so far (in no particular order).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& entry : std::filesystem::directory_iterator(calls_folder())) {
      if (entry.path().extension() == ".tmp") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::string> args;
      for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
      out.push_back(args);
    }
    return out;
  }
  void clear() {
    for (const auto& entry : std::filesystem::directory_iterator(calls_folder())) std::filesystem::remove(entry);
  }
  // A folder without an xdg-open in it.
  std::filesystem::path calls_folder() const { return dir_.path() / "calls"; }

 private:
  TempDir dir_;
  ScopedEnv own_env_;
};

}  // namespace ostrel::test
