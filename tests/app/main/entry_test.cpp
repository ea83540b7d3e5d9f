#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "png/png_codec.h"
#include "main/app_main.h"
#include "support/native_client.h"
#include "support/ocr_models.h"
#include "support/ocr_text_painter.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/thread_names.h"
#include "support/timing.h"
#include "support/wait.h"
#include "support/xvfb.h"

namespace ostrel {
namespace {

using test::NativeHostClient;
using test::ScopedEnv;
using test::ServerReset;
using test::XvfbServer;

TEST(NativeHostArgument, ChoosesTheModeFromOneArgument) {
  struct Case {
    const char* arg;
    bool native;
  } cases[] = {
      {"--native-host", true},
      {"chrome-extension://abcdefg/", true},
      {"/home/u/.config/manifest.json", true},
      {".json", true},
      {"--parent-window", true},
      {"--parent-window=0", true},
      {"--native-host=1", false},
      {"chrome-extension:/", false},
      {"manifest.JSON", false},
      {"json", false},
      {"--selftest", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_native_host_argument(c.arg), c.native) << c.arg;
}

// A fresh host answers its first request without loading the window, the
// script engine or the libraries that only some host methods use: each of
// them costs the start more than the answer itself. Without a Wayland display
// there is no session to choose, so it does not talk to X until asked to.
TEST(NativeHostStart, LoadsNeitherTheApplicationNorLibrariesItHasNotUsed) {
  std::string why;
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  env.unset("XDG_SESSION_TYPE");
  env.unset("WAYLAND_DISPLAY");
  NativeHostClient host;
  ASSERT_TRUE(host.started());
  auto reply = host.call("get_version");
  ASSERT_TRUE(reply && reply->contains("result")) << host.stderr_text();
  const std::string maps = test::read_file("/proc/" + std::to_string(host.pid()) + "/maps");
  for (const char* library : {"libmozjs", "libglfw", "libGL", "libcurl", "libtesseract", "liblept", "libgio",
                              "libpipewire", "libxcb"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is loaded";
  }
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

// Tesseract, loaded on the host's first OCR call, runs its OpenMP teams on
// one thread beside the OCR pool: a team per worker would oversubscribe the
// processors and make recognition several times slower.
TEST(NativeHostStart, FirstOcrCallStartsNoThreadsBesideItsPool) {
  test::TestOcrModels models;
  NativeHostClient host;
  ASSERT_TRUE(host.started());
  auto painter = test::TextPainter::open();
  ASSERT_TRUE(painter);
  RgbImage image(200, 40);
  test::fill_image_rect(image, 0, 0, 200, 40, {255, 255, 255});
  painter->draw(image, 20, 10, "Copy", 16, {0, 0, 0});
  auto png = encode_png(image.pixels, image.width, image.height, PixelLayout::Rgb, 3780);
  ASSERT_TRUE(png);
  auto reply = host.call("ocr_image", Json{{"content", base64_encode(std::string(png->begin(), png->end()))}},
                         1);
  ASSERT_TRUE(reply) << host.stderr_text();
  EXPECT_EQ((*reply)["result"]["text"], "Copy") << *reply;
  // The thread that loaded the models ends on its own once they are loaded.
  EXPECT_TRUE(test::wait_until([&] { return test::threads_named("ocr-models", host.pid()) == 0; },
                               std::chrono::seconds(10)));
  const auto tasks = test::task_names(host.pid());
  std::string names;
  for (const auto& task : tasks) names += task.name + " ";
  // The main thread, the one that watches for the host's end from the first
  // request on, and at most one OCR worker per usable processor.
  cpu_set_t usable;
  ASSERT_EQ(::sched_getaffinity(0, sizeof usable, &usable), 0);
  EXPECT_LE(tasks.size(), static_cast<size_t>(CPU_COUNT(&usable)) + 2) << names;
  EXPECT_LE(test::threads_named("host-stop", host.pid()), 1u) << names;
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

TEST(X11Preference, ReachableServerMakesTheSessionX11) {
  std::string why;
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  struct Case {
    const char* session;  // nullptr: unset
    bool forced;
  } cases[] = {{nullptr, true}, {"x11", true}, {"tty", true}, {"Wayland", true}, {"wayland", false}};
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("DISPLAY", xvfb->display());
    env.set("WAYLAND_DISPLAY", "wayland-0");
    if (c.session) {
      env.set("XDG_SESSION_TYPE", c.session);
    } else {
      env.unset("XDG_SESSION_TYPE");
    }
    force_x11_session();
    if (c.forced) {
      EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), "x11") << (c.session ? c.session : "(unset)");
      EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "(unset)");
    } else {
      EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), c.session);
      EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "wayland-0");
    }
  }
}

TEST(X11Preference, NoServerChangesNothing) {
  for (const char* display : std::initializer_list<const char*>{":987", "", nullptr}) {
    ScopedEnv env;
    if (display) {
      env.set("DISPLAY", display);
    } else {
      env.unset("DISPLAY");
    }
    env.unset("XDG_SESSION_TYPE");
    env.set("WAYLAND_DISPLAY", "wayland-0");
    force_x11_session();
    EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), "(unset)");
    EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "wayland-0");
  }
}

// A server that takes connections but does not answer them (stopped here)
// holds nothing up: the probe gives up and the environment stays.
TEST(X11Preference, AServerThatDoesNotAnswerChangesNothing) {
  std::string why;
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why);
  ASSERT_TRUE(xvfb) << why;
  ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  env.unset("XDG_SESSION_TYPE");
  env.set("WAYLAND_DISPLAY", "wayland-0");
  ASSERT_EQ(::kill(xvfb->pid(), SIGSTOP), 0);
  auto probe = std::async(std::launch::async, [] { force_x11_session(); });
  const bool returned = probe.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Nothing is left behind waiting on the stopped server.
  const size_t left_waiting = test::threads_named("x11-probe");
  ::kill(xvfb->pid(), SIGCONT);
  probe.wait();
  EXPECT_TRUE(returned) << "the start waited for a server that does not answer";
  EXPECT_EQ(left_waiting, 0u);
  EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), "(unset)");
  EXPECT_EQ(env_or("WAYLAND_DISPLAY", "(unset)"), "wayland-0");
}

// A server that asks for a cookie gets the user's, from XAUTHORITY, as any X
// client would send it; with the wrong one nothing changes.
TEST(X11Preference, AServerThatAsksForACookieGetsTheUsersCookie) {
  test::TempDir dir;
  const std::string cookie = "00112233445566778899aabbccddeeff";
  const std::string server_file = (dir.path() / "server").string();
  // The server takes every cookie of its file, whatever display it names.
  ASSERT_EQ(std::system(("xauth -q -f '" + server_file + "' add :0 . " + cookie + " 2>/dev/null").c_str()), 0);
  std::unique_ptr<XvfbServer> xvfb;
  {
    // The rig's own check that the server is up sends a cookie for any display.
    const std::string any_display = (dir.path() / "any").string();
    ASSERT_EQ(std::system(("echo 'ffff 0000 0000 0012 4d49542d4d414749432d434f4f4b49452d31 0010 " + cookie +
                           "' | xauth -q -f '" + any_display + "' nmerge - 2>/dev/null")
                              .c_str()),
              0);
    ScopedEnv rig;
    rig.set("XAUTHORITY", any_display);
    std::string why;
    xvfb = XvfbServer::start(320, 200, 24, {"-auth", server_file}, &why);
    ASSERT_TRUE(xvfb) << why;
  }
  for (const bool right_cookie : {false, true}) {
    const std::string user_file = (dir.path() / (right_cookie ? "right" : "wrong")).string();
    const std::string given = right_cookie ? cookie : "ffeeddccbbaa99887766554433221100";
    ASSERT_EQ(std::system(("xauth -q -f '" + user_file + "' add " + xvfb->display() + " . " + given + " 2>/dev/null")
                              .c_str()),
              0);
    ScopedEnv env;
    env.set("DISPLAY", xvfb->display());
    env.set("XAUTHORITY", user_file);
    env.unset("XDG_SESSION_TYPE");
    env.set("WAYLAND_DISPLAY", "wayland-0");
    force_x11_session();
    EXPECT_EQ(env_or("XDG_SESSION_TYPE", "(unset)"), right_cookie ? "x11" : "(unset)") << user_file;
  }
}

// Whether the process holds a Unix socket connected to a listener; the
// connection may still wait in the listener's queue.
bool has_connected_unix_socket(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    fields >> num >> refs >> protocol >> flags >> type >> state >> inode;
    if (state == "03" && inodes.contains(inode)) return true;
  }
  return false;
}

TEST(X11Preference, FreshHostsCaptureOnABareServerThatResets) {
  std::string why;
  // No window manager and no other client: every host is the server's only
  // client, and the server resets whenever the last one leaves.
  auto xvfb = XvfbServer::start(320, 200, 24, {}, &why, ServerReset::WhenLastClientLeaves);
  ASSERT_TRUE(xvfb) << why;
  ScopedEnv env;
  env.set("DISPLAY", xvfb->display());
  env.unset("XDG_SESSION_TYPE");
  env.unset("WAYLAND_DISPLAY");
  const Json area{{"height", 2}, {"width", 2}, {"x", 5}, {"y", 5}};
  for (int i = 0; i < 3; ++i) {
    NativeHostClient host;
    ASSERT_TRUE(host.started());
    // The host connects for its first request.
    auto asked = std::async(std::launch::async, [&] { return host.call("read_pixels", Json{{"area", area}}, i); });
    if (i > 0) {
      // The server, held still, notices the last host's departure only now
      // that this one has connected: the reset that the departure starts
      // may cut the newcomer off.
      EXPECT_TRUE(test::wait_until([&] { return has_connected_unix_socket(host.pid()); }, std::chrono::seconds(20)));
      ASSERT_EQ(::kill(xvfb->pid(), SIGCONT), 0);
    }
    auto reply = asked.get();
    ASSERT_TRUE(reply) << "host " << i << " did not answer";
    EXPECT_FALSE(reply->contains("error")) << "host " << i << ": " << to_compact_json(*reply);
    EXPECT_EQ((*reply)["result"]["colors"].size(), 4u) << i;
    if (i < 2) {
      ASSERT_EQ(::kill(xvfb->pid(), SIGSTOP), 0);
    }
    host.close_input();
    EXPECT_EQ(host.wait_exit(20000 * test::kSanitizerSlowdown), 0);
  }
}

}  // namespace
}  // namespace ostrel
