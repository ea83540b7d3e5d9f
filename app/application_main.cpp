// The application executable: ostrel-app turns into it in application mode.
// Started directly it behaves as ostrel-app does.
#include <sys/prctl.h>

#include "main/app_main.h"
#include "main/application.h"

int main(int argc, char** argv) {
  // The process keeps the name it was started under (ps, top, pkill).
  ::prctl(PR_SET_NAME, "ostrel-app");
  return ostrel::app_main(argc, argv, {.run = ostrel::run_application});
}
