#include "net/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace ostrel {

Status raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return os_error(errno);
  return {};
}

}  // namespace ostrel
