#pragma once
// A process that /proc shows as a browser: a copy of the shell named like a
// browser's executable, blocked reading a pipe, with the arguments the test
// chose on its command line: as arguments of their own, or joined by blanks
// into one, as Chromium rewrites its helpers' command lines.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::test {

enum class CommandLine { arguments, one_text };

class FakeBrowser {
 public:
  FakeBrowser(const std::filesystem::path& folder, const std::string& exe_name, std::vector<std::string> args,
              CommandLine form = CommandLine::arguments);
  ~FakeBrowser();
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& exe() const { return exe_; }

 private:
  std::filesystem::path exe_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace ostrel::test
