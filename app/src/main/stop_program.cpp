#include "main/stop_program.h"

#include <cstdio>
#include <cstdlib>

namespace ostrel {

void stop_program(const std::string& what, const std::string& reason) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), reason.c_str());
  std::exit(1);
}

}  // namespace ostrel
