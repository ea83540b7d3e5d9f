#pragma once
// The hand-over from ostrel-app to the application executable, which holds
// the window, the script engine and the links.

#include <filesystem>

#include "common/result.h"

namespace ostrel {

// The program installed at `relative` from the running executable's folder.
Result<std::filesystem::path> installed_program(const std::filesystem::path& relative);

// The application executable installed beside the running one.
Result<std::filesystem::path> application_executable();

// Replaces the process with the application executable, with the same
// arguments (the program name included) and environment. Answers only when
// that fails: then it writes "Error: …" to standard error and answers 1.
int exec_application(char** argv);

}  // namespace ostrel
