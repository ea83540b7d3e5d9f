#include "main/application.h"

#include <cstdio>

namespace ostrel {

int run_application(const std::vector<std::string>&) {
  std::fprintf(stderr,
               "ostrel-app: the application window is not built yet; "
               "start the desktop host with --native-host.\n");
  return 0;
}

}  // namespace ostrel
