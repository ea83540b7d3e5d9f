// ostrel-app: the program that the browser starts as its native host and that
// the user starts. It is the native host itself; application mode is handed
// over to the application executable.
#include "main/app_main.h"
#include "main/application_exec.h"

int main(int argc, char** argv) { return ostrel::app_main(argc, argv, {.hand_over = ostrel::exec_application}); }
