// A "--run" macro starts once the window has said where it is: a macro that
// reads "!APP_WINDOW" at once finds it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/window/app_harness.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RunOptionWindowPlace, TheMacroFindsItAtOnce) {
  test::TempHome home;
  std::string why;
  auto xvfb = test::XvfbServer::start(1280, 800, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  fs::create_directories(home.data_folder());
  std::ofstream(home.data_folder() / "selftest.json") << "{}";  // no self-test due: the macro starts at once
  test::TempDir dir;
  const fs::path macro = dir.path() / "where.d.js";
  std::ofstream(macro) << "var w = osr.getVar('!APP_WINDOW', null);\n"
                          "osr.log('window: ' + (w === null ? 'none' : w.width + 'x' + w.height));\n";
  test::AppProcess app({"--run", macro.string()}, {{"DISPLAY", xvfb->display()}, {"OSR_APP_WINDOW", std::nullopt}});
  const fs::path log = home.data_folder() / "log.txt";
  std::string logged;
  ASSERT_TRUE(test::poll_until(
      [&] {
        for (const auto& line : test::read_lines(log)) {
          const std::string text = test::without_time(line);
          if (text.starts_with("[echo] [where.d.js] window: ")) logged = text;
        }
        return !logged.empty();
      },
      60s))
      << app.stderr_text();
  EXPECT_EQ(logged, "[echo] [where.d.js] window: 460x740");
}

}  // namespace
}  // namespace ostrel
