#pragma once
// Building the window object once the window exists: look, settings form,
// command-line options, demo macros, the stored self-test result and the
// long-lived link threads.

#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "window/app_window.h"
#include "window/window_runner.h"

namespace ostrel {

struct SharedState;

// `args` holds the whole command line, the program name first. The link
// threads end once `exit` is requested. The log lines of the start that are
// still being written when `earlier_lines` is valid come before build_app's
// own: it waits for that future first.
std::unique_ptr<AppWindow> build_app(CreationContext& context, std::shared_ptr<SharedState> shared,
                                     const std::vector<std::string>& args, std::stop_token exit = {},
                                     std::shared_future<void> earlier_lines = {});

// The window runner's app creator: calls build_app with the shared state.
AppCreator app_creator(std::shared_ptr<SharedState> shared, std::vector<std::string> args,
                       std::stop_token exit = {}, std::shared_future<void> earlier_lines = {});

}  // namespace ostrel
