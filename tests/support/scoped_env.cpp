/*
 * Changes environment variables and records, for each name, the value it had before its first
 * change. The destructor restores those values in reverse order, setting each old value again or
 * removing any variable that did not exist.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace ostrel::test {

// Only the first change of a name is recorded, so after set("A","1") and then set("A","2"), A goes
// back to its value from before both.
void ScopedEnv::remember(const std::string& name) {
  for (const auto& [n, v] : saved_) {
    if (n == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Reverse order undoes the changes last first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace ostrel::test
