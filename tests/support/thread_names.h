#pragma once
// The names the system shows for a process's threads (/proc/<pid>/task/*/comm).

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

struct TaskName {
  pid_t tid = 0;
  std::string name;
};

// Every thread of `pid` (this process for 0) with its name; threads that end
// while they are read are left out.
inline std::vector<TaskName> task_names(pid_t pid = 0) {
  const std::filesystem::path tasks =
      pid == 0 ? std::filesystem::path("/proc/self/task") : std::filesystem::path("/proc") / std::to_string(pid) / "task";
  std::vector<TaskName> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    names.push_back({static_cast<pid_t>(std::stol(task.path().filename().string())), name});
  }
  return names;
}

inline size_t threads_named(std::string_view name, pid_t pid = 0) {
  const auto names = task_names(pid);
  return static_cast<size_t>(
      std::count_if(names.begin(), names.end(), [&](const TaskName& task) { return task.name == name; }));
}

}  // namespace ostrel::test
