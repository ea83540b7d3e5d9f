/*
 * Finds the program's installed executables from the running one's own path, read through
 * /proc/self/exe, and replaces the process with the application executable, writing to standard
 * error only when that replacement fails.
 */
#include "main/application_exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/text.h"

namespace ostrel {

Result<std::filesystem::path> installed_program(const std::filesystem::path& relative) {
  std::string own(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", own.data(), own.size());
    if (n < 0) return Error::system_call("cannot find the running executable: " + os_error_text(errno));
    // readlink neither ends the string nor reports truncation: only a result shorter than the
    // buffer is known to be whole, so a full buffer is doubled (256, 512, …) and read again.
    if (static_cast<size_t>(n) < own.size()) {
      own.resize(static_cast<size_t>(n));
      break;
    }
    own.resize(own.size() * 2);
  }
  return (std::filesystem::path(own).parent_path() / relative).lexically_normal();
}

Result<std::filesystem::path> application_executable() { return installed_program(OSTREL_APPLICATION_FROM_HOST); }

int exec_application(char** argv) {
  auto path = application_executable();
  if (path) {
    ::execv(path->c_str(), argv);
    // execv answers only on failure, so reaching here means the hand-over failed and errno holds
    // why.
    path = Error::system_call("cannot start " + path->string() + ": " + os_error_text(errno));
  }
  std::fprintf(stderr, "Error: %s\n", path.error().text().c_str());
  return 1;
}

}  // namespace ostrel
