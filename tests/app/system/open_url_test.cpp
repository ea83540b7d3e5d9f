/*
 * Tests open_url_in_browser and show_folder against small shell scripts written into a temporary
 * directory. Each script records what it got into a file, writing it under a .tmp name and then
 * moving it, so recorded_args never reads a half-written file. A test picks a script through the
 * target's path field or, for the xdg-open fallback, by putting the temporary directory first in
 * PATH with ScopedEnv. A PATH that holds only the empty temporary directory makes xdg-open
 * impossible to find, which drives the error cases.
 */
#include "system/open_url.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A program that writes its arguments, one a line, to `out`.
fs::path fake_program(const fs::path& dir, const std::string& name, const fs::path& out) {
  fs::path path = dir / name;
  // The trailing mv makes the output file appear only once it is complete, which is what
  // recorded_args waits for.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
                      << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// The arguments the fake program recorded, once it has run.
std::string recorded_args(const fs::path& out) {
  // Polls for up to 500 × 10 ms = 5 s; if the file never appears, the empty result fails the
  // caller's comparison.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenUrl, StartsTheTargetBrowserWithItsProfile) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  const fs::path browser = fake_program(dir.path(), "browser", out);

  Json target = {{"path", browser.string()}, {"userDataDir", "/home/u/profile"}, {"family", "chrome"}};
  // The space in the address reaches the program inside one argument, so no shell splits it.
  auto r = open_url_in_browser("https://example.org/a b", target);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "in chrome");
  // The profile flag comes before the address, one argument per line.
  EXPECT_EQ(recorded_args(out), "--user-data-dir=/home/u/profile\nhttps://example.org/a b\n");
}

TEST(OpenUrl, WithoutFamilyOrProfile) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  const fs::path browser = fake_program(dir.path(), "browser", out);

  // An empty userDataDir adds no profile flag, and a missing family changes the reply text.
  auto r = open_url_in_browser("about:blank", Json{{"path", browser.string()}, {"userDataDir", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "in the running browser");
  EXPECT_EQ(recorded_args(out), "about:blank\n");
}

TEST(OpenUrl, StartFailureNamesTheProgram) {
  auto r = open_url_in_browser("https://example.org", Json{{"path", "/nonexistent/browser"}});
  ASSERT_FALSE(r.ok());
  // rfind(..., 0) == 0 checks that the message begins with the program's path.
  EXPECT_EQ(r.error().rfind("/nonexistent/browser: No such file or directory", 0), 0u) << r.error();
}

TEST(OpenUrl, FallsBackToXdgOpen) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  fake_program(dir.path(), "xdg-open", out);
  ScopedEnv env;
  // The temporary directory comes first, so its fake xdg-open is found before any real one.
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");

  // None of these has a usable string path: no target, a family only, an empty path and a
  // non-string path all fall back to xdg-open.
  const std::optional<Json> targets[] = {std::nullopt, Json{{"family", "chrome"}}, Json{{"path", ""}},
                                         Json{{"path", 5}}};
  for (const auto& target : targets) {
    // Removing the old output makes each round wait for a fresh recording.
    fs::remove(out);
    auto r = open_url_in_browser("https://example.org", target);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "via xdg-open");
    EXPECT_EQ(recorded_args(out), "https://example.org\n");
  }
}

// A program that writes its ignored and blocked signal sets, as /proc shows
// them, to `out`.
fs::path signal_reporter(const fs::path& dir, const std::string& name, const fs::path& out) {
  fs::path path = dir / name;
  // The script reports the signal dispositions of the shell that the started program runs as.
  std::ofstream(path) << "#!/bin/sh\ngrep -E '^Sig(Ign|Blk)' /proc/self/status > '" << out.string() << ".tmp'\nmv '"
                      << out.string() << ".tmp' '" << out.string() << "'\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

uint64_t signal_set(const std::string& report, const std::string& field) {
  // A report without the field gives all bits set, so both expectations in the test fail visibly.
  const size_t at = report.find(field + ":");
  if (at == std::string::npos) return ~uint64_t{0};
  // The value after "field:" is a hexadecimal mask; stoull skips the tab in front of it.
  return std::stoull(report.substr(at + field.size() + 1), nullptr, 16);
}

TEST(OpenUrl, StartedProgramsGetSigpipeAndNoBlockedSignals) {
  // As the application runs: SIGPIPE ignored, and a thread that blocks signals.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // These two changes stand in the parent for the state the started program must not inherit.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, previous_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);

  TempDir dir;
  const fs::path out = dir.path() / "signals.txt";
  const fs::path browser = signal_reporter(dir.path(), "browser", out);
  signal_reporter(dir.path(), "xdg-open", out);
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  const std::optional<Json> targets[] = {Json{{"path", browser.string()}}, std::nullopt};
  for (const auto& target : targets) {
    fs::remove(out);
    auto r = open_url_in_browser("https://example.org", target);
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string report = recorded_args(out);
    // In /proc masks, bit n-1 stands for signal n, so this checks that SIGPIPE is no longer
    // ignored in the child.
    EXPECT_EQ(signal_set(report, "SigIgn") & (uint64_t{1} << (SIGPIPE - 1)), 0u) << *r << "\n" << report;
    // The rounds cover both start paths: a direct browser path and the xdg-open fallback.
    EXPECT_EQ(signal_set(report, "SigBlk"), 0u) << *r << "\n" << report;
  }

  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(OpenUrl, MissingXdgOpenIsAnError) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  auto r = open_url_in_browser("https://example.org", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

// Without xdg-open the text names it and what to install, for an address
// (osr.goto, osr.run('open')) and for a folder (the Files tab's "Show in folder").
TEST(OpenUrl, WithoutXdgOpenTheTextSaysWhatToInstall) {
  TempDir dir;
  ScopedEnv env;
  env.set("PATH", dir.path().string());
  auto opened = open_url_in_browser("https://example.org", std::nullopt);
  ASSERT_FALSE(opened.ok());
  // The wording differs only at the end: "web browser" for an address, and "file manager" for a
  // folder below.
  EXPECT_EQ(opened.error(),
            "No such file or directory (os error 2) — xdg-open could not be started: install the xdg-utils package "
            "and a web browser");
  auto shown = show_folder(dir.path());
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(),
            "No such file or directory (os error 2) — xdg-open could not be started: install the xdg-utils package "
            "and a file manager");
}

TEST(OpenUrl, ShowFolderHandsTheFolderToXdgOpen) {
  TempDir dir;
  const fs::path out = dir.path() / "args.txt";
  fake_program(dir.path(), "xdg-open", out);
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  // The folder is not created here; it is handed to xdg-open as its only argument all the same.
  auto shown = show_folder(dir.path() / "macros");
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(recorded_args(out), (dir.path() / "macros").string() + "\n");
}

}  // namespace
}  // namespace ostrel
