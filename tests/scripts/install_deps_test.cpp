// The dependency installer that `make run` and `make test` call first: it
// asks apt for what is missing, the helper programs the application starts
// included, and for nothing when everything is there. apt, dpkg-query and
// sudo are stand-ins here that record what they were asked.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct InstallRun {
  int status = -1;
  std::string calls;   // what apt-get was asked, one call a line
  std::string output;  // what the terminal shows
  std::string log;     // the file the output names as apt's log
};

// Runs scripts/install-deps with the stand-ins first on PATH; `installed`
// says what dpkg-query answers for every package, `apt` is the stand-in's
// own behaviour after it has recorded its call.
InstallRun install_deps(bool installed, const std::string& apt = "") {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path calls = dir.path() / "apt-calls";
  write_script(bin / "dpkg-query", installed ? "printf 'install ok installed'\n" : "exit 1\n");
  write_script(bin / "apt-get", "echo \"$*\" >> '" + calls.string() + "'\n" + apt);
  write_script(bin / "sudo", "exec \"$@\"\n");
  const fs::path out = dir.path() / "out";
  const std::string command = "TMPDIR='" + dir.path().string() + "' PATH='" + bin.string() + "':\"$PATH\" '" +
                              OSTREL_SOURCE_DIR + "/scripts/install-deps' > '" + out.string() + "' 2>&1";
  InstallRun run;
  run.status = std::system(command.c_str());
  run.calls = read_text(calls);
  run.output = read_text(out);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".log" && run.output.find(entry.path().string()) != std::string::npos) {
      run.log = read_text(entry.path());
    }
  }
  return run;
}

TEST(InstallDeps, AsksForWhatIsMissingTheProgramsHelpersIncluded) {
  const InstallRun run = install_deps(false);
  EXPECT_EQ(run.status, 0);
  std::istringstream lines(run.calls);
  std::string update, install;
  std::getline(lines, update);
  std::getline(lines, install);
  EXPECT_NE(update.find("update"), std::string::npos) << run.calls;
  ASSERT_NE(install.find("install -y"), std::string::npos) << run.calls;
  // Besides the build's libraries: what the application starts by name
  // (xdg-open opens help links and addresses in the browser, and folders),
  // and the session bus that the screen-cast tests' PipeWire talks over.
  for (const char* package : {" xdg-utils", " libmozjs-102-dev", " xvfb", " dbus-daemon"}) {
    EXPECT_NE((install + " ").find(std::string(package) + " "), std::string::npos) << package << " in: " << install;
  }

  const InstallRun nothing = install_deps(true);
  EXPECT_EQ(nothing.calls, "") << "nothing to install";
  EXPECT_EQ(nothing.output, "");
  EXPECT_EQ(nothing.status, 0);
}

// apt's and dpkg's progress goes to a log that the one line shown names;
// what apt says on standard error is shown when it fails.
TEST(InstallDeps, ShowsOneLineAndAptsErrorsOnly) {
  const std::string progress =
      "for i in 1 2 3 4 5 6 7 8 9 10; do echo \"(Reading database ... ${i}0%\"; done\n"
      "echo 'debconf: delaying package configuration' >&2\n";
  const InstallRun quiet = install_deps(false, progress);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(std::count(quiet.output.begin(), quiet.output.end(), '\n'), 1) << quiet.output;
  EXPECT_NE(quiet.output.find("installing "), std::string::npos) << quiet.output;
  EXPECT_NE(quiet.log.find("(Reading database ... 100%"), std::string::npos) << "the log: " << quiet.log;
  EXPECT_NE(quiet.log.find("debconf: delaying"), std::string::npos) << "the log: " << quiet.log;

  const std::string refuses =
      "case \"$*\" in *install*) echo 'E: Unable to locate package libmozjs-102-dev' >&2; exit 100;; esac\n";
  const InstallRun failed = install_deps(false, progress + refuses);
  EXPECT_NE(failed.status, 0);
  EXPECT_EQ(failed.output.find("Reading database"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("E: Unable to locate package libmozjs-102-dev"), std::string::npos) << failed.output;
  EXPECT_NE(failed.log.find("(Reading database ... 100%"), std::string::npos) << "the log: " << failed.log;
}

// Another package manager (a desktop's automatic updates) holds apt's locks:
// apt waits for the dpkg lock itself, a step that fails on the package
// lists' lock is tried again, and the terminal says once that it waits.
TEST(InstallDeps, WaitsForALockThatAnotherAptHolds) {
  const std::string busy =
      "case \"$*\" in\n"
      "  *update*) if [ \"$(grep -c update \"$0.calls\" 2>/dev/null)\" = 1 ]; then\n"
      "      echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)' >&2; exit 100\n"
      "    fi;;\n"
      "  *install*) for i in 1 2 3; do\n"
      "      echo 'Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4343 "
      "(unattended-upgr)... '$i's'\n"
      "    done;;\n"
      "esac\n";
  const InstallRun run = install_deps(false, "echo \"$*\" >> \"$0.calls\"\n" + busy);
  EXPECT_EQ(run.status, 0) << run.output;

  std::istringstream lines(run.calls);
  std::vector<std::string> calls;
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  ASSERT_EQ(calls.size(), 3u) << run.calls;
  EXPECT_NE(calls[0].find("update"), std::string::npos);
  EXPECT_NE(calls[1].find("update"), std::string::npos) << "tried again once the lock was free";
  EXPECT_NE(calls[2].find("install -y"), std::string::npos);
  for (const std::string& call : calls) {
    // apt's own wait for the dpkg lock: a few minutes.
    const size_t at = call.find("-o DPkg::Lock::Timeout=");
    ASSERT_NE(at, std::string::npos) << call;
    EXPECT_GE(std::stoi(call.substr(at + 23)), 120) << call;
  }

  // One line more than without the wait, said once for both waits.
  EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 2) << run.output;
  EXPECT_NE(run.output.find("installing "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("holds apt's lock"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("waiting for it"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Could not get lock"), std::string::npos) << run.output;
  EXPECT_NE(run.log.find("It is held by process 4343 (unattended-upgr)... 3s"), std::string::npos) << run.log;
}

}  // namespace
}  // namespace ostrel
