#include "net/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

#include "common/child_process.h"

namespace ostrel {

Status raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
  if (limit.rlim_cur == limit.rlim_max) return {};
  // The programs it starts (a browser, xdg-open, a command line) keep the
  // usual limit: some of them still wait with select().
  set_child_open_file_limit(limit.rlim_cur);
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
  return {};
}

}  // namespace ostrel
