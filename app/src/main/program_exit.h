#pragma once
// The program's end: SIGTERM, SIGINT and SIGHUP (its terminal closed) become
// a request to end, like closing the window, and the threads get a bounded
// time to finish before the process returns from main.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "common/result.h"

namespace ostrel {

// How long the end waits for the threads that must not outlive main.
inline constexpr std::chrono::milliseconds kThreadEndWait{5000};

// Blocks the exit signals (SIGTERM, SIGINT, and SIGHUP unless the program
// was started with it ignored, as nohup starts it) for the process before
// anything else of it runs, so that one that comes before main has made
// exit_signal_fd waits for it instead of killing the process: each
// executable puts it in its .preinit_array, which runs before the
// libraries' initialisation and main.
// The mask passes on to the application executable that ostrel-app turns
// into, whose exit_signal_fd takes a signal still pending; every child the
// program starts gets an empty mask.
void block_exit_signals_at_start(int argc, char** argv, char** envp);

// Blocks the exit signals in the calling thread, and so in every thread it
// starts afterwards, and answers a descriptor that is readable while one of
// them is pending (also one that came before). Called first thing in main,
// before any thread starts; later calls answer the same descriptor. -1 when
// the descriptor cannot be made: the signals are then let through again, to
// their default action.
int exit_signal_fd();

// Starts the "exit-signals" thread: it requests `exit` when an exit signal
// arrives, and ends once `exit` is requested by any means.
Status watch_exit_signals(std::stop_source exit);

// Ends the process there and then with status 0, from any thread, once the
// command lines it has not collected are killed.
[[noreturn]] void end_process_at_once();

// How long the native host's quick end waits for the keycodes it lent to go
// back. The method it ends has run for the end's grace by then, so little
// is left of the time clients get to read the map after the last key.
inline constexpr std::chrono::milliseconds kKeycodeReturnLimit{1000};

// How long a quick end gives the hand-over of its last key releases to the
// helper that keeps the X connection open past the end.
inline constexpr std::chrono::milliseconds kInputHandOverLimit{250};

// end_process_at_once for the native host, whose method in progress did not
// end with the host's end and which has nothing to save but the keyboard
// and what it typed: the keys and buttons it holds are let go of and, on an
// X server that stopped answering, the connection stays open past the end
// until the server has carried out all it was sent (see
// keep_x_connection_past_exit); the keycodes it lent for characters the map
// lacks go back, as at a normal end, within kKeycodeReturnLimit (an X
// server that stopped answering keeps them).
[[noreturn]] void end_native_host_at_once();

// The helper that keeps an X connection open past the program's end
// (ostrel-x-linger), installed beside the application executable: beside
// the running executable when it is there, else beside the application
// executable that ostrel-app starts; its bare name when neither can be found.
std::filesystem::path x_linger_program();

// For the program's end, when the X server has not yet carried out the key
// and button releases written on `connection`: starts `linger` (the helper
// installed for it, x_linger_program) with the connection on its descriptor
// 3, which keeps it open past this process's end until the server has. When the
// helper cannot start, a copy of this process does its work instead, and the
// error says so (or that the releases may be lost, when neither starts).
Status keep_x_connection_past_exit(const std::filesystem::path& linger, int connection);

// Waits, at most `limit`, for every thread the exit awaits. When some still
// run, says so on standard error and ends the process at once with status 0,
// after `before_quick_end` when given, so that none of them runs under the
// destruction of static objects. So it ends, silently, when OCR work still
// runs (the models loading, text being read), which the exit does not wait
// for.
void finish_threads_or_end(std::chrono::milliseconds limit = kThreadEndWait,
                           const std::function<void()>& before_quick_end = {});

}  // namespace ostrel
