// ostrel-app: the program that the browser starts as its native host and that
// the user starts. It is the native host itself; application mode is handed
// over to the application executable.
#include "main/app_main.h"
#include "main/application_exec.h"
#include "main/program_exit.h"

// Before anything else of the process runs: SIGTERM from a browser that
// drops the port at once ends the host with status 0 all the same.
[[gnu::section(".preinit_array"), gnu::used]] static void (*const block_exit_signals)(int, char**, char**) =
    ostrel::block_exit_signals_at_start;

int main(int argc, char** argv) { return ostrel::app_main(argc, argv, {.hand_over = ostrel::exec_application}); }
