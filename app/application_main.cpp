// The application executable: ostrel-app turns into it in application mode.
// Started directly it behaves as ostrel-app does.
#include <sys/prctl.h>

#include "main/app_main.h"
#include "main/application.h"
#include "main/program_exit.h"

// Before anything else of the process runs, as in ostrel-app (whose mask
// this executable inherits when ostrel-app turns into it).
[[gnu::section(".preinit_array"), gnu::used]] static void (*const block_exit_signals)(int, char**, char**) =
    ostrel::block_exit_signals_at_start;

int main(int argc, char** argv) {
  // The process keeps the name it was started under (ps, top, pkill).
  ::prctl(PR_SET_NAME, "ostrel-app");
  return ostrel::app_main(argc, argv, {.run = ostrel::run_application});
}
