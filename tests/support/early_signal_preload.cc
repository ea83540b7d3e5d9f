// Preloaded (LD_PRELOAD) into a program that a test starts: as the loader
// starts the libraries, before the program's main, it sends the process the
// signal whose number OSTREL_TEST_SIGNAL_AT_START holds. Once: the variable
// goes, so that the programs the process starts do not send it again.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace {

[[gnu::constructor]] void signal_at_start() {
  const char* number = std::getenv("OSTREL_TEST_SIGNAL_AT_START");
  if (number == nullptr) return;
  const int signal = std::atoi(number);
  ::unsetenv("OSTREL_TEST_SIGNAL_AT_START");
  ::kill(::getpid(), signal);
}

}  // namespace
