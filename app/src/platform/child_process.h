#pragma once
// Starting child programs without a shell: the browser, "xdg-open", "/bin/date".

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel {

enum class ChildStdio {
  Inherit,   // the child shares the program's standard streams
  Null,      // standard input, output and error on the null device
};

// Starts `program` with `args` (argv[0] is the program itself). A program
// without a "/" is looked up on PATH. The child is reaped by a detached
// thread, so it never stays behind as a zombie. The error is the operating
// system's text for the failed start.
Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args, ChildStdio stdio);

// Runs `program` to its end and answers everything it wrote to standard
// output (its exit status is not looked at). Standard input is the null device.
Result<std::string> capture_child_output(const std::string& program, const std::vector<std::string>& args);

}  // namespace ostrel
