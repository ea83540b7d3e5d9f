#pragma once
// Application mode: the single-instance lock, the log, the settings, the
// shared state and its threads, then the window until it closes.

#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "window/window_runner.h"

namespace ostrel {

struct SharedState;

// Runs application mode until the window closes; answers the exit status.
// `args` leaves out the program name.
int run_application(const std::vector<std::string>& args);

// The window as the program opens it: title, size and smallest size, the
// position OSR_APP_WINDOW asks for, and the application image.
WindowOptions app_window_options();

// The window runner's app creator: builds the window object (build_app), then
// starts the start-up self-test when due, the MCP link and the extension
// endpoint, which end once `exit` is requested. `args` holds the whole command
// line, the program name first; `earlier_lines` as build_app takes it.
AppCreator app_creator(std::shared_ptr<SharedState> shared, std::vector<std::string> args,
                       std::stop_token exit = {}, std::shared_future<void> earlier_lines = {});

}  // namespace ostrel
