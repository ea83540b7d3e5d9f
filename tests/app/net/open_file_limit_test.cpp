// The application raises its own soft limit of open files; the programs it
// starts, whichever way, keep the limit it was started with.

#include "net/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "common/child_process.h"
#include "dispatch/host_dispatch.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait.h"
#include "system/open_url.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script that writes its soft limit of open files into `file`.
fs::path limit_writer(const fs::path& folder, const std::string& name, const fs::path& file) {
  const fs::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\nulimit -n > '" << file.string() << ".tmp' && mv '" << file.string() << ".tmp' '"
                        << file.string() << "'\n";
  fs::permissions(script, fs::perms(0755));
  return script;
}

std::string written(const fs::path& file) {
  std::string text;
  (void)test::wait_until([&] { return fs::exists(file); }, 30s);
  std::ifstream(file) >> text;
  return text;
}

TEST(OpenFileLimit, ProgramsStartedAfterTheRaiseKeepTheLimitTheProgramStartedWith) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GT(original.rlim_max, 1000u) << "no room under the hard limit";
  rlimit started = original;
  started.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &started), 0);
  ASSERT_TRUE(raise_open_file_limit().ok());
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);

  test::TempHome home;
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  struct Start {
    const char* way;
    std::function<std::string()> limit;  // the child's soft limit, as it says
  } starts[] = {
      {"a command line (run_process)",
       [] {
         const HostReply reply =
             host_dispatch("run_process", {{"fileName", "sh"}, {"arguments", "-c 'ulimit -n'"}, {"waitForExit", true}});
         return reply.ok() ? reply.value()["stdout"].get<std::string>() : reply.error().text();
       }},
      {"a program whose output is read",
       [] {
         auto output = capture_child_output("/bin/sh", {"-c", "ulimit -n"});
         return output ? *output : output.error().text();
       }},
      {"the running browser",
       [&] {
         const fs::path file = dir.path() / "browser";
         const fs::path browser = limit_writer(dir.path(), "browser.sh", file);
         auto opened = open_url_in_browser("https://example.org/", Json{{"path", browser.string()}});
         return opened ? written(file) : opened.error().text();
       }},
      {"xdg-open",
       [&] {
         const fs::path file = dir.path() / "opener";
         limit_writer(dir.path(), "xdg-open", file);
         auto opened = open_url_in_browser("https://example.org/", std::nullopt);
         return opened ? written(file) : opened.error().text();
       }},
  };
  for (const Start& start : starts) {
    std::string limit = start.limit();
    while (!limit.empty() && limit.back() == '\n') limit.pop_back();
    EXPECT_EQ(limit, "1000") << start.way;
  }

  set_child_open_file_limit(original.rlim_cur);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
}  // namespace ostrel
