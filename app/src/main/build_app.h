#pragma once
// Building the window object once the window exists: look, settings form,
// command-line options, demo macros and the stored self-test result. It
// starts no thread: the application starts the links once it is built.

#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "window/app_window.h"
#include "window/window_runner.h"

namespace ostrel {

struct SharedState;

struct BuiltApp {
  std::unique_ptr<AppWindow> window;
  // The start-up self-test is to run: on the first start on this machine
  // (no stored result) or when "--selftest" asks for it.
  bool self_test_due = false;
};

// `args` holds the whole command line, the program name first. `exit` is the
// program's end, for the threads the window starts. The log lines of the start
// that are still being written when `earlier_lines` is valid come before
// build_app's own: it waits for that future first.
BuiltApp build_app(CreationContext& context, std::shared_ptr<SharedState> shared, const std::vector<std::string>& args,
                   std::stop_token exit = {}, std::shared_future<void> earlier_lines = {});

}  // namespace ostrel
