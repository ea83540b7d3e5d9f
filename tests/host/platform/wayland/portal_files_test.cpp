// The application id, the portal folder and the two consent files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "platform/wayland/portal.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_service.h"
#include "support/fake_portal.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;

TEST(PortalAppId, ComesFromTheLastSegmentOfTheLastCgroupLine) {
  struct Case {
    std::string_view cgroup;
    const char* id;
  } cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.Editor-4242.scope\n",
       "org.example.Editor"},
      {"0::/user.slice/user-1000.slice/session-2.scope\n", "session"},
      {"0::/x/gnome-app-foo\n", "app-foo"},
      {"0::/x/app-app-gnome-gnome-tool.scope.scope", "tool"},
      {"0::/x/-123", "default"},
      {"0::/x/abc-", "abc"},
      {"0::/x/name-1a", "name-1a"},
      {"0::/x/my app (1)", "myapp1"},
      {"0::/", "default"},
      {"", "default"},
      {"12:cpu:/a/first-app\r\n1:name=systemd:/b/second-app.scope\r\n", "second-app"},
      {"0::/x/\xff\xfe-app", "default"},  // not UTF-8: read as empty
  };
  for (const auto& c : cases) EXPECT_EQ(portal_app_id_from_cgroup(c.cgroup), c.id) << c.cgroup;
}

TEST(PortalFolder, FollowsTheDataFolderAndFallsBackPerUser) {
  test::TempHome home;
  test::ScopedEnv env;
  const std::string file = "remote-desktop." + portal_app_id();
  EXPECT_EQ(portal_folder(), home.data_home() / "ostrel");
  EXPECT_EQ(restore_token_path(), home.data_home() / "ostrel" / (file + ".token"));
  EXPECT_EQ(consent_marker_path(), home.data_home() / "ostrel" / (file + ".granted"));
  for (const char* xdg : {"relative/data", ""}) {
    env.set("XDG_DATA_HOME", xdg);
    EXPECT_EQ(portal_folder(), home.home() / ".local/share/ostrel") << "XDG_DATA_HOME='" << xdg << "'";
  }
  EXPECT_FALSE(fs::exists(home.data_home() / "ostrel")) << "working out a path creates nothing";

  env.set("TMPDIR", home.root().string());
  EXPECT_EQ(temp_portal_folder(), home.root() / ("ostrel-" + std::to_string(::geteuid())));
}

TEST(PortalFiles, TheTokenIsWrittenOwnerOnlyInAPrivateFolder) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "a" / "ostrel";
  const fs::path token = folder / "remote-desktop.x.token";
  ASSERT_TRUE(write_restore_token(token, "tok-1"));
  EXPECT_EQ(test::read_file(token), "tok-1");
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);

  // Files and folders left open by an older run are closed on the next write.
  ::chmod(folder.c_str(), 0755);
  ::chmod(token.c_str(), 0644);
  ASSERT_TRUE(write_restore_token(token, "tok-2"));
  EXPECT_EQ(test::read_file(token), "tok-2");
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);

  ASSERT_TRUE(write_consent_marker(folder / "remote-desktop.x.granted"));
  EXPECT_EQ(test::read_file(folder / "remote-desktop.x.granted"), "granted");
}

TEST(PortalFiles, NoTokenIsWrittenThroughALink) {
  test::TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere";
  test::write_file(elsewhere, "keep");

  // A link in place of the token file.
  const fs::path folder = dir.path() / "ostrel";
  fs::create_directory(folder);
  fs::create_symlink(elsewhere, folder / "t.token");
  EXPECT_FALSE(write_restore_token(folder / "t.token", "secret"));

  // A link in place of the folder.
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  EXPECT_FALSE(write_restore_token(dir.path() / "linked" / "t.token", "secret"));
  EXPECT_FALSE(fs::exists(dir.path() / "real" / "t.token"));

  EXPECT_EQ(test::read_file(elsewhere), "keep");
}

TEST(PortalFiles, AStoredTokenIsReadTrimmedOrNotAtAll) {
  test::TempDir dir;
  const fs::path token = dir.path() / "ostrel" / "t.token";
  EXPECT_EQ(read_restore_token(token), std::nullopt) << "missing";
  struct Case {
    const char* content;
    std::optional<std::string> token;
  } cases[] = {
      {" \tabc-123 \n", "abc-123"},
      {"\n\n  ", std::nullopt},
      {"\xff\xfe\xfd", std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file(token, c.content);
    EXPECT_EQ(read_restore_token(token), c.token) << c.content;
  }
}

TEST(PortalFiles, TheMarkerCountsAsAnyEntryFollowingLinks) {
  test::TempHome home;
  test::reset_portal_values();
  install_portal_service(std::make_shared<WaylandPortalService>());
  const fs::path marker = consent_marker_path();
  fs::create_directories(marker.parent_path());
  const fs::path target = home.root() / "target";
  struct Case {
    const char* what;
    std::function<void()> make;
    bool present;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a folder", [&] { fs::create_directory(marker); }, true},
      {"a link to a file", [&] { test::write_file(target, "x"), fs::create_symlink(target, marker); }, true},
      {"a dangling link", [&] { fs::create_symlink(home.root() / "none", marker); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(marker);
    fs::remove(target);
    c.make();
    EXPECT_EQ(input_consent_status(), c.present) << c.what;
  }
  install_portal_service(nullptr);
}

}  // namespace
}  // namespace ostrel
