// The include check on a small source tree of its own: which edges between
// libraries, their tests and the benchmarks it lets through, and which it names.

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

// Fixture that gives each test its own tree under dir_. The checker is run on that tree and its
// report is read back, so tests compare exact report text.
class CheckIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layer order sits between the two marker comments: three groups (app, host, core), each
    // listing its library folders joined by ">". The tests expect that a file in main may include
    // shared, backend and image, but not platform/x11.
    write("README.md",
          "<!-- layers -->\n```\napp:  main > shared\nhost: backend > platform/x11 > common\ncore: image\n```\n"
          "<!-- /layers -->\n");
    // Each include that the tests write names one of these files. Besides the library folders
    // there are a support rig, rigs inside two libraries' test folders, and the benchmarks' own
    // header.
    for (const char* file : {"app/src/main/a.h", "app/src/shared/s.h", "host/src/backend/b.h",
                             "host/src/platform/x11/x.h", "host/src/common/c.h", "core/src/image/i.h",
                             "tests/support/rig.h", "tests/host/backend/host_rig.h", "tests/app/main/app_rig.h",
                             "bench/bench_support.h"}) {
      // These headers include nothing, so they add no edges. That is why the second test's report
      // holds exactly the six includes its sources write.
      write(file, "#pragma once\n");
    }
  }

  // Paths are relative to the tree root, and parent folders are created as needed. The file is
  // opened for appending, so writing to a path SetUp already wrote adds to that file.
  void write(const std::string& rel, const std::string& text) {
    const fs::path path = dir_.path() / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::app) << text;
  }

  // The check's report on the tree; `status` its exit status.
  std::string run(int* status) {
    // Standard output and standard error both go to this one file, so the report compared below
    // holds both.
    const fs::path out = dir_.path() / "out";
    const std::string command = "python3 '" + std::string(OSTREL_SOURCE_DIR) + "/scripts/check-includes' '" +
                                dir_.path().string() + "' > '" + out.string() + "' 2>&1";
    *status = std::system(command.c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir_;
};

// Every include written here keeps to the order, so the check must exit 0 and say nothing.
TEST_F(CheckIncludes, LetsThroughEveryEdgeTheOrderAllows) {
  write("app/src/main/a.cpp", "#include \"shared/s.h\"\n#include \"backend/b.h\"\n#include \"image/i.h\"\n");
  write("host/src/backend/b.cpp", "#include \"platform/x11/x.h\"\n");
  // Tests of a library: that library, libraries after it, support, rigs of
  // their own library's tests or of one after it.
  write("tests/host/backend/b_test.cpp",
        "#include \"platform/x11/x.h\"\n#include \"support/rig.h\"\n#include \"host/backend/host_rig.h\"\n");
  write("tests/app/main/a_test.cpp", "#include \"main/a.h\"\n#include \"host/backend/host_rig.h\"\n");
  write("tests/support/rig.cpp", "#include \"main/a.h\"\n#include \"platform/x11/x.h\"\n");
  // The benchmarks sit above everything.
  write("bench/b.cpp",
        "#include \"bench_support.h\"\n#include \"platform/x11/x.h\"\n#include \"app/main/app_rig.h\"\n");
  // -1 stays only if run never stores a status, so an unset value cannot pass as 0.
  int status = -1;
  const std::string report = run(&status);
  EXPECT_EQ(status, 0) << report;
  EXPECT_EQ(report, "");
}

// Six includes break the order. The report names each one by path and by the line of the include
// in that file, then gives a count. Lines come sorted by path, not in the order written:
// tests/core comes before tests/host, although i_test.cpp was written after b_test.cpp. The count
// of 6 is 1 + 1 + 2 + 1 + 1 over the five files.
TEST_F(CheckIncludes, NamesEachEdgeAgainstTheOrder) {
  write("app/src/main/a.cpp", "#include \"platform/x11/x.h\"\n");
  write("tests/app/main/a_test.cpp", "#include \"platform/x11/x.h\"\n");
  write("tests/host/backend/b_test.cpp", "#include \"shared/s.h\"\n#include \"app/main/app_rig.h\"\n");
  write("tests/core/image/i_test.cpp", "#include \"common/c.h\"\n");
  write("tests/support/rig.cpp", "#include \"host/backend/host_rig.h\"\n");
  int status = -1;
  const std::string report = run(&status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(report,
            "app/src/main/a.cpp:1: app/main -> host/platform/x11 (host's own folder)\n"
            "tests/app/main/a_test.cpp:1: tests/app -> host/platform/x11 (host's own folder)\n"
            "tests/core/image/i_test.cpp:1: tests/core -> host/common (a library above)\n"
            "tests/host/backend/b_test.cpp:1: tests/host -> app/shared (a library above)\n"
            "tests/host/backend/b_test.cpp:2: tests/host -> tests/app (tests of a library above)\n"
            "tests/support/rig.cpp:1: tests/support -> tests/host (support serves every library's tests)\n"
            "6 include(s) against the order in README.md\n");
}

}  // namespace
}  // namespace ostrel
