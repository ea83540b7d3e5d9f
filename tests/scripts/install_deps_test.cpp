// The dependency installer that `make run` and `make test` call first: it
// asks apt for what is missing, the helper programs the application starts
// included, and for nothing when everything is there. apt, dpkg-query and
// sudo are stand-ins here that record what they were asked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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

// Runs scripts/install-deps with the stand-ins first on PATH; `installed`
// says what dpkg-query answers for every package. Answers what apt-get was
// asked, one call a line.
std::string apt_calls(bool installed, int* status) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path calls = dir.path() / "apt-calls";
  write_script(bin / "dpkg-query", installed ? "printf 'install ok installed'\n" : "exit 1\n");
  write_script(bin / "apt-get", "echo \"$*\" >> '" + calls.string() + "'\n");
  write_script(bin / "sudo", "exec \"$@\"\n");
  const std::string command = "PATH='" + bin.string() + "':\"$PATH\" '" + OSTREL_SOURCE_DIR +
                              "/scripts/install-deps' > '" + (dir.path() / "out").string() + "' 2>&1";
  *status = std::system(command.c_str());
  return read_text(calls);
}

TEST(InstallDeps, AsksForWhatIsMissingTheProgramsHelpersIncluded) {
  int status = -1;
  const std::string asked = apt_calls(false, &status);
  EXPECT_EQ(status, 0);
  std::istringstream lines(asked);
  std::string update, install;
  std::getline(lines, update);
  std::getline(lines, install);
  EXPECT_NE(update.find("update"), std::string::npos) << asked;
  ASSERT_NE(install.find("install -y"), std::string::npos) << asked;
  // Besides the build's libraries: what the application starts by name
  // (xdg-open opens help links and addresses in the browser, and folders).
  for (const char* package : {" xdg-utils", " libmozjs-102-dev", " xvfb"}) {
    EXPECT_NE((install + " ").find(std::string(package) + " "), std::string::npos) << package << " in: " << install;
  }

  EXPECT_EQ(apt_calls(true, &status), "") << "nothing to install";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ostrel
