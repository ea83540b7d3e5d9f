// Macro names handed in from outside the desktop app, and the desktop macro
// a browser macro may call.
#include "runtime/run_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/macro_folder.h"
#include "support/temp_home.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

TEST(ValidateMacroName, AcceptedNamesGainJsOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a/b.js"},         {"Report.JS", "Report.JS"}, {"x.js", "x.js"},       {" x ", " x .js"},
      {"a\\b.d.js", "a\\b.d.js"}, {"a/..b", "a/..b.js"},      {"...", "....js"},       {"été", "été.js"},
  };
  for (const auto& [name, expected] : cases) {
    auto result = validate_macro_name(name);
    ASSERT_TRUE(result.ok()) << name;
    EXPECT_EQ(*result, expected);
  }
}

TEST(ValidateMacroName, RefusedNames) {
  const std::string refused[] = {
      "",      " \t ",     "/x.js",   "\\x.js",  "a/../b.js", "a\\..\\b", "..",
      "a:b.js", "a\tb.js", "a\nb",    "a\x7f",   "a\u0085b",  std::string("a\0b", 3),
  };
  for (const std::string& name : refused) {
    auto result = validate_macro_name(name);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().text(), kBadMacroName);
  }
}

class ResolveAppRunTarget : public ::testing::Test {
 protected:
  ResolveAppRunTarget() { fs::create_directories(folder_); }
  ~ResolveAppRunTarget() override { set_macro_dir_override(""); }

  void put(const std::string& name, const std::string& text) {
    fs::create_directories((folder_ / name).parent_path());
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }

  test::TempHome home_;
  test::TempDir outside_;
  fs::path folder_ = macro_dir();
};

TEST_F(ResolveAppRunTarget, DesktopMacrosByDirectiveOrName) {
  put("tool.js", "// a tool\n'use desktop-app';\nosr.log(1);\n");
  put("tool.d.js", "osr.log(2);\n");
  put("sub/deep.D.JS", "osr.log(3);\n");
  put("page.js", "osr.log(4);\n");
  put("page.d.js", "\"use browser\";\nosr.log(5);\n");

  auto tool = resolve_app_run_target("tool");
  ASSERT_TRUE(tool.ok()) << tool.error().text();
  EXPECT_EQ(tool->name, "tool.js");
  EXPECT_EQ(tool->source, "// a tool\n'use desktop-app';\nosr.log(1);\n");
  auto named = resolve_app_run_target("tool.d.js");
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ(named->source, "osr.log(2);\n");
  auto deep = resolve_app_run_target("sub\\deep.D.JS");
  ASSERT_TRUE(deep.ok()) << deep.error().text();
  EXPECT_EQ(deep->name, "sub\\deep.D.JS");

  for (const std::string name : {"page.js", "page.d.js"}) {
    auto refused = resolve_app_run_target(name);
    ASSERT_FALSE(refused.ok()) << name;
    EXPECT_EQ(refused.error().text(),
              "'" + name + "' is a browser macro; osr.app.run needs a .d.js macro or a use desktop-app directive");
  }
}

TEST_F(ResolveAppRunTarget, MissingUnreadableOrOutsideTheFolder) {
  auto bad = resolve_app_run_target("../x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), kBadMacroName);

  auto missing = resolve_app_run_target("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Desktop macro 'missing.js': No such file or directory (os error 2)");

  // A link inside the folder to a macro outside it.
  std::ofstream(outside_.path() / "away.d.js") << "osr.log(1);\n";
  fs::create_symlink(outside_.path() / "away.d.js", folder_ / "away.d.js");
  auto away = resolve_app_run_target("away.d.js");
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().text(), "Macro path leaves the macro folder");

  // A folder named like a macro, and a file that is not UTF-8.
  fs::create_directories(folder_ / "dir.d.js");
  auto dir = resolve_app_run_target("dir.d.js");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().text(), "Is a directory (os error 21)");
  put("bytes.d.js", "osr.log('\xff');");
  EXPECT_FALSE(resolve_app_run_target("bytes.d.js").ok());
}

TEST_F(ResolveAppRunTarget, MacroFolderReachedThroughALink) {
  // The folder's own real path is compared, so a linked folder still works.
  fs::create_directories(outside_.path() / "real");
  std::ofstream(outside_.path() / "real" / "t.d.js") << "osr.log(1);\n";
  fs::create_directory_symlink(outside_.path() / "real", outside_.path() / "link");
  set_macro_dir_override((outside_.path() / "link").string());
  auto found = resolve_app_run_target("t.d.js");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found->source, "osr.log(1);\n");
}

}  // namespace
}  // namespace ostrel
