#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "common/child_process.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"
#include "dispatch/host_dispatch.h"
#include "host/files/host_caller.h"
#include "process/launch_app.h"
#include "process/run_process.h"
#include "support/native_client.h"
#include "support/process_state.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using test::read_file;
using test::HostCaller;
using test::Transport;

struct ProcInfo {
  pid_t pid;
  pid_t ppid;
  char state;
};

// /proc/{pid}/stat, or empty when the process is gone.
std::string proc_stat(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Every process of the system with its parent and state, from /proc.
std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string stat = proc_stat(e->d_name);
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state});
  }
  ::closedir(d);
  return out;
}

int zombie_children(pid_t parent) {
  int n = 0;
  for (const auto& p : all_processes()) n += p.ppid == parent && p.state == 'Z';
  return n;
}

// The native host started by this test: our child running the program.
pid_t native_host_pid() {
  std::error_code ec;
  const fs::path app = fs::canonical(OSTREL_APP_PATH, ec);
  for (const auto& p : all_processes()) {
    if (p.ppid == ::getpid() && fs::read_symlink(fs::path("/proc") / std::to_string(p.pid) / "exe", ec) == app) {
      return p.pid;
    }
  }
  return -1;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class ProcessMethods : public ::testing::TestWithParam<Transport> {
 protected:
  Json run(const std::string& file, const std::string& args) {
    HostReply r = host_.call("run_process", {{"fileName", file}, {"arguments", args}, {"waitForExit", true}});
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? r.value() : Json();
  }
  std::string text(std::string_view method, const Json& params = Json::object()) { return host_.text(method, params); }

  test::TempHome home_;
  test::TempDir dir_;
  HostCaller host_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(, ProcessMethods, ::testing::Values(Transport::InProcess, Transport::NativeMessaging),
                         test::transport_name);

TEST_P(ProcessMethods, RunsShellCommandLinesAndReportsExitCodes) {
  EXPECT_EQ(to_compact_json(run("echo", "a  b")), R"({"exitCode":0,"outputTruncated":false,"stderr":"","stdout":"a b\n"})");
  EXPECT_EQ(run("echo", "'a  b' \"$HOME\"")["stdout"], "a  b " + home_.home().string() + "\n");

  // The quote in the program's name reaches the shell escaped.
  const fs::path script = dir_.path() / "it's";
  write_file(script, "#!/bin/sh\necho ran \"$@\"\n");
  fs::permissions(script, fs::perms(0755));
  EXPECT_EQ(run(script.string(), "x 'y z'")["stdout"], "ran x y z\n");

  Json r = run("sh", "-c 'echo out; echo err >&2; exit 3'");
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["stdout"], "out\n");
  EXPECT_EQ(r["stderr"], "err\n");
  EXPECT_EQ(run("kill", "-TERM $$")["exitCode"], nullptr);
  EXPECT_EQ(run("kill", "-KILL $$")["exitCode"], nullptr);
  r = run("no-such-program-ostrel", "");
  EXPECT_EQ(r["exitCode"], 127);
  EXPECT_NE(r["stderr"].get<std::string>().find("not found"), std::string::npos) << r["stderr"];
  // Standard input is the null device, so a reader sees its end at once.
  EXPECT_EQ(run("wc", "-c")["stdout"], "0\n");
  // A started program gets SIGPIPE back even though the host ignores it.
  r = run("yes", "| head -c 4");
  EXPECT_EQ(r["stdout"], "y\ny\n");
  EXPECT_EQ(r["stderr"], "");

  EXPECT_EQ(text("run_process"), "error: Missing string param 'fileName'");
  EXPECT_EQ(text("run_process", {{"fileName", 5}}), "error: Missing string param 'fileName'");
  // Without a string "arguments" the command is the program alone.
  EXPECT_EQ(text("run_process", {{"fileName", "echo"}, {"arguments", 7}, {"waitForExit", true}}),
            R"({"exitCode":0,"outputTruncated":false,"stderr":"","stdout":"\n"})");
}

TEST_P(ProcessMethods, KeepsTheFirst400KiBOfEachStream) {
  Json r = run("head", "-c 500000 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r["stdout"], std::string(409600, 'a'));
  EXPECT_EQ(r["outputTruncated"], true);
  EXPECT_EQ(r["exitCode"], 0);

  r = run("head", "-c 409600 /dev/zero | tr '\\0' a");
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 409600u);
  EXPECT_EQ(r["outputTruncated"], false);

  // Both streams at once, far beyond any pipe buffer: neither blocks the other.
  r = run("sh", "-c 'head -c 5000000 /dev/zero | tr \"\\0\" e >&2; head -c 3000000 /dev/zero | tr \"\\0\" o; echo end'");
  EXPECT_EQ(r["stderr"], std::string(409600, 'e'));
  EXPECT_EQ(r["stdout"], std::string(409600, 'o'));
  EXPECT_EQ(r["outputTruncated"], true);
  EXPECT_EQ(r["exitCode"], 0);

  // A character cut at the limit becomes U+FFFD; so do bytes that are not UTF-8.
  r = run("sh", "-c 'head -c 409599 /dev/zero | tr \"\\0\" a; printf \"\\303\\251\"'");
  EXPECT_EQ(r["stdout"], std::string(409599, 'a') + "\xef\xbf\xbd");
  EXPECT_EQ(r["outputTruncated"], true);
  EXPECT_EQ(run("printf", "'\\377x\\342\\202'")["stdout"], "\xef\xbf\xbdx\xef\xbf\xbd");
}

// The cut that keeps a process answer within a reader's limit: the answer
// fits, each stream keeps a start of itself cut between characters (escapes
// counted as they are written), each gets half the room and what the other
// leaves of its half, and the cut is marked.
TEST(ProcessAnswerCut, KeepsAStartOfEachStreamWithinTheRoom) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // é
  // {"exitCode":0,"outputTruncated":false,"stderr":"","stdout":""}
  constexpr size_t kOthers = 62;
  struct Case {
    const char* what;
    std::string out;
    std::string err;
    size_t room;
    size_t out_kept;  // bytes of stdout kept
    size_t err_kept;
  } cases[] = {
      {"even halves", std::string(1000, 'o'), std::string(1000, 'e'), 1000, 500, 500},
      {"a short stream leaves its room to the other", std::string(1000, 'o'), "err", 1000, 997, 3},
      {"escapes take their written size", std::string(300, '\x1b'), std::string(300, '"'), 600, 50, 150},
      {"characters stay whole", accents, "", 499, 498, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json answer{{"exitCode", 0}, {"outputTruncated", false}, {"stderr", c.err}, {"stdout", c.out}};
    ASSERT_TRUE(cut_process_answer_to_fit(answer, kOthers + c.room));
    EXPECT_LE(to_compact_json(answer).size(), kOthers + c.room);
    EXPECT_EQ(answer["stdout"], c.out.substr(0, c.out_kept));
    EXPECT_EQ(answer["stderr"], c.err.substr(0, c.err_kept));
    EXPECT_EQ(answer["outputTruncated"], true);
  }
  Json not_waited_for{{"exitCode", nullptr}};
  EXPECT_FALSE(cut_process_answer_to_fit(not_waited_for, 1000));
  Json too_small{{"exitCode", 0}, {"outputTruncated", true}, {"stderr", "e"}, {"stdout", "o"}};
  EXPECT_FALSE(cut_process_answer_to_fit(too_small, kOthers - 2));
}

TEST_P(ProcessMethods, UnwaitedProcessesRunAndLeaveNoZombies) {
  const fs::path marker = dir_.path() / "ran";
  EXPECT_EQ(text("run_process", {{"fileName", "touch"}, {"arguments", "'" + marker.string() + "'"}}),
            R"({"exitCode":null})");
  EXPECT_EQ(text("run_process", {{"fileName", "sh"}, {"arguments", "-c 'echo hidden; exit 4'"}, {"waitForExit", "yes"}}),
            R"({"exitCode":null})");
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));

  const pid_t parent = GetParam() == Transport::InProcess ? ::getpid() : native_host_pid();
  ASSERT_GT(parent, 0);
  EXPECT_TRUE(wait_until([&] { return zombie_children(parent) == 0; })) << zombie_children(parent) << " zombies";
}

TEST_P(ProcessMethods, ProbesLocalPorts) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  EXPECT_EQ(text("probe_port", {{"port", port}}), R"({"open":true,"port":)" + std::to_string(port) + "}");
  ::close(listener);
  EXPECT_EQ(text("probe_port", {{"port", port}}), R"({"open":false,"port":)" + std::to_string(port) + "}");

  for (const Json& bad : {Json(0), Json(65536), Json(-1), Json("80"), Json(80.5), Json(80.0), Json(nullptr)}) {
    EXPECT_EQ(text("probe_port", {{"port", bad}}), "error: probe_port: port missing") << to_compact_json(bad);
  }
  EXPECT_EQ(text("probe_port"), "error: probe_port: port missing");
}

TEST_P(ProcessMethods, SettingsPathsFollowTheHomeFolder) {
  const fs::path def = home_.home() / "ostrel";
  const fs::path config = home_.data_folder() / "config.json";
  auto expected = [&](const fs::path& home, const Json& keys_mtime, const Json& settings_mtime) {
    return Json{{"defaultHomeDir", def.string()},
                {"examplePath", (home / "settings.example.json").string()},
                {"freeTierKey", "kestrel-tier-open"},
                {"homeDir", home.string()},
                {"keysMtime", keys_mtime},
                {"keysPath", (home / "keys.json").string()},
                {"pointerPath", config.string()},
                {"settingsMtime", settings_mtime},
                {"settingsPath", (home / "settings.json").string()}};
  };
  EXPECT_EQ(host_.call("get_settings_paths").value(), expected(def, nullptr, nullptr));

  const fs::path other = dir_.path() / "elsewhere";
  write_file(config, R"({"installId": "abc"})");
  HostReply r = host_.call("set_home_dir", {{"path", "  " + other.string() + "\n"}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), expected(other, nullptr, nullptr));
  EXPECT_EQ(load_json_file(config).value(), Json({{"homeDir", other.string()}, {"installId", "abc"}}));
  EXPECT_FALSE(fs::exists(other));

  write_file(other / "keys.json", "{}");
  write_file(other / "settings.json", "{}");
  r = host_.call("get_settings_paths");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("keysMtime"), file_mtime_ms(other / "keys.json"));
  EXPECT_TRUE(r->at("settingsMtime").is_number_unsigned());

  r = host_.call("set_home_dir", {{"path", "   "}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("homeDir"), r->at("defaultHomeDir"));
  EXPECT_EQ(load_json_file(config).value(), Json({{"installId", "abc"}}));

  // A broken pointer file is replaced; a missing "path" counts as empty.
  write_file(config, "{broken");
  r = host_.call("set_home_dir", {{"path", "/srv/work"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("homeDir"), "/srv/work");
  EXPECT_EQ(read_file(config), "{\n  \"homeDir\": \"/srv/work\"\n}\n");
  r = host_.call("set_home_dir", Json::object());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("homeDir"), def.string());

  // The data folder is created when missing.
  fs::remove_all(home_.data_folder());
  r = host_.call("set_home_dir", {{"path", "rel/dir"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at("homeDir"), "rel/dir");

  // A pointer that cannot be replaced.
  fs::remove(config);
  fs::create_directories(config / "sub");
  std::string err = text("set_home_dir", {{"path", "/x"}});
  EXPECT_EQ(err.rfind("error: settings_failed: cannot replace " + config.string() + ": ", 0), 0u) << err;
}

TEST_P(ProcessMethods, FixedRepliesOfMethodsThisHostDoesNotOffer) {
  const std::string not_available =
      "error: not_available: select_region is Windows-only in this host version \xe2\x80\x94 use the OS selector "
      "(macOS: screencapture -i via run_process) or capture_desktop plus an in-extension area selection";
  EXPECT_EQ(text("select_region"), not_available);
  EXPECT_EQ(text("select_region", {{"display", 5}, {"color", "#ff0000"}, {"timeoutMs", 10}}), not_available);
  EXPECT_EQ(text("select_region", {{"display", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}}),
            not_available);
  EXPECT_EQ(text("select_region", {{"display", {{"x", 0}}}}), "error: bad_params: missing numeric 'display.y'");
  EXPECT_EQ(text("select_region", {{"display", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}}}),
            "error: bad_params: display.width/height must be positive");

  EXPECT_EQ(text("read_clipboard_text"), "error: not_implemented: read_clipboard_text on this platform");
  EXPECT_EQ(text("write_clipboard_text", {{"text", "x"}}), "error: not_implemented: write_clipboard_text on this platform");
  EXPECT_EQ(text("read_clipboard_image"), "error: unsupported: clipboard image access is Windows-only for now");
  EXPECT_EQ(text("get_clipboard_sequence"), "error: unsupported: clipboard image access is Windows-only for now");
}

// The test program is not named ostrel-app*, so it refuses to start itself,
// after it has written a valid port into the settings.
// A command line that writes its pid and then sleeps in its place (exec),
// far longer than any test waits.
Json sleeper(const fs::path& pid_file) {
  return Json{{"fileName", "sh"},
              {"arguments", "-c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 300'"},
              {"waitForExit", true}};
}

// A stop while the command line runs ends it and its whole process group at
// once, and answers the stop error; a stop that came first starts nothing.
TEST(RunProcessStop, AStopEndsTheChildAtOnce) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] {
    return host_dispatch_stoppable("run_process", sleeper(pid_file), stop.get_token());
  });
  ASSERT_TRUE(wait_until([&] { return test::pid_written_to(pid_file) > 0; }));
  const pid_t child = test::pid_written_to(pid_file);
  stop.request_stop();
  auto reply = running.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is(ErrorKind::stopped));
  // Ended, and the child we started collected: not even a zombie is left.
  EXPECT_TRUE(wait_until([&] { return test::process_ended(child); }));
  EXPECT_EQ(zombie_children(::getpid()), 0);

  fs::remove(pid_file);
  auto refused = host_dispatch_stoppable("run_process", sleeper(pid_file), stop.get_token());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::stopped));
  EXPECT_FALSE(fs::exists(pid_file));
}

// SIGTERM of the native host while run_process waits ends the host at once,
// not after the method returns, and the child with it.
TEST(RunProcessStop, SigtermOfTheNativeHostEndsItAndTheChild) {
  test::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  test::NativeHostClient host;
  ASSERT_TRUE(host.started());
  Json request{{"id", 1}, {"method", "run_process"}, {"params", sleeper(pid_file)}};
  ASSERT_TRUE(host.send_body(to_compact_json(request)));
  ASSERT_TRUE(wait_until([&] { return test::pid_written_to(pid_file) > 0; }));
  const pid_t child = test::pid_written_to(pid_file);
  ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
  // Far below the child's 300 s.
  EXPECT_NE(host.wait_exit(60000), -1) << host.stderr_text();
  EXPECT_TRUE(wait_until([&] { return test::process_ended(child); }));
}

// A command line whose shell ends at once on SIGTERM and leaves behind a
// process of its group that ignores SIGTERM; that process writes its pid into
// "member.pid" and sleeps far longer than any test waits. With `quiet` the
// command line writes nothing, so that a stop finds the host waiting for the
// shell's end rather than for its output.
Json term_ignoring_member(const fs::path& dir, bool quiet) {
  const fs::path script = dir / "member.sh";
  write_file(script, "trap '' TERM\necho $$ > '" + (dir / "member.pid").string() + "'\nexec sleep 313\n");
  const std::string line = "sh '" + script.string() + "' & wait";
  // The shell that the host starts lets go of the output itself.
  if (quiet) return Json{{"fileName", "true"}, {"arguments", "; exec >/dev/null 2>&1; " + line}, {"waitForExit", true}};
  return Json{{"fileName", "/bin/sh"}, {"arguments", "-c \"" + line + "\""}, {"waitForExit", true}};
}

enum class GroupStop { method_stop, method_stop_quiet, host_sigterm, host_sigint, host_pipes_closed };

class RunProcessGroupEnd : public ::testing::TestWithParam<GroupStop> {};

// However the stop comes (the method's stop, or the end of the native host
// that runs it: a signal, or the browser dropping the port), no process of
// the command line's group outlives it: what SIGTERM leaves is killed once
// the grace is over, and not before, so that a command line that cleans up
// on SIGTERM has its whole grace for that.
TEST_P(RunProcessGroupEnd, NoProcessOfTheGroupOutlivesTheStop) {
  test::TempDir dir;
  const GroupStop by = GetParam();
  const bool in_process = by == GroupStop::method_stop || by == GroupStop::method_stop_quiet;
  const Json params = term_ignoring_member(dir.path(), by == GroupStop::method_stop_quiet);
  const fs::path pid_file = dir.path() / "member.pid";

  std::stop_source stop;
  std::future<HostReply> running;
  std::optional<test::NativeHostClient> host;
  if (in_process) {
    running = std::async(std::launch::async,
                         [&] { return host_dispatch_stoppable("run_process", params, stop.get_token()); });
  } else {
    host.emplace();
    ASSERT_TRUE(host->started());
    ASSERT_TRUE(host->send_body(to_compact_json(Json{{"id", 1}, {"method", "run_process"}, {"params", params}})));
  }
  ASSERT_TRUE(wait_until([&] { return test::pid_written_to(pid_file) > 0; }));
  const pid_t member = test::pid_written_to(pid_file);
  // Whatever the outcome, the sleeper does not outlive the test.
  struct KillLeftover {
    pid_t pid;
    ~KillLeftover() {
      if (!test::process_ended(pid)) ::kill(pid, SIGKILL);
    }
  } leftover{member};

  const auto stopped_at = std::chrono::steady_clock::now();
  if (in_process) {
    stop.request_stop();
    auto reply = running.get();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().is(ErrorKind::stopped));
  } else if (by == GroupStop::host_pipes_closed) {
    host->close_input();
    host->close_output();
    EXPECT_EQ(host->wait_exit(60000), 0) << host->stderr_text();
  } else {
    ASSERT_EQ(::kill(host->pid(), by == GroupStop::host_sigterm ? SIGTERM : SIGINT), 0);
    EXPECT_EQ(host->wait_exit(60000), 0) << host->stderr_text();
  }
  // The goal is half a second; the bound only allows for a loaded machine.
  const bool gone = wait_until([&] { return test::process_ended(member); }, 5000);
  EXPECT_TRUE(gone) << "a process of the group ignored SIGTERM and runs on";
  if (!gone) return;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped_at);
  std::printf("[ measured ] the group ended %lld ms after the stop\n", static_cast<long long>(took.count()));
  EXPECT_GE(took, kChildEndGrace) << "SIGKILL came before the grace was over";
}

INSTANTIATE_TEST_SUITE_P(, RunProcessGroupEnd,
                         ::testing::Values(GroupStop::method_stop, GroupStop::method_stop_quiet, GroupStop::host_sigterm,
                                           GroupStop::host_sigint, GroupStop::host_pipes_closed),
                         [](const ::testing::TestParamInfo<GroupStop>& info) {
                           switch (info.param) {
                             case GroupStop::method_stop:
                               return "MethodStop";
                             case GroupStop::method_stop_quiet:
                               return "MethodStopAfterTheOutputEnded";
                             case GroupStop::host_sigterm:
                               return "HostSigterm";
                             case GroupStop::host_sigint:
                               return "HostSigint";
                             case GroupStop::host_pipes_closed:
                               return "HostPipesClosed";
                           }
                           return "?";
                         });

TEST(LaunchApp, RefusesAnotherProgramAfterMergingThePort) {
  test::TempHome home;
  const std::string refusal =
      "not_available: the desktop app is not installed as the native host (this is the plain Tarnlet host)";
  const fs::path settings = home.home() / "ostrel" / "settings.json";
  write_file(settings, R"({"keep": 1, "extensionPort": 1})");

  struct Case {
    Json params;
    Json port;  // null: the file keeps its old port
  } cases[] = {
      {Json{{"extensionPort", 5555}, {"background", true}}, 5555},
      {Json{{"desktopAppPort", 6000}}, 6000},
      {Json{{"extensionPort", 7000}, {"desktopAppPort", 8000}}, 7000},
      {Json{{"extensionPort", "9000"}, {"desktopAppPort", 9001}}, nullptr},
      {Json{{"extensionPort", nullptr}, {"desktopAppPort", 9002}}, nullptr},
      {Json{{"desktopAppPort", 0}}, nullptr},
      {Json{{"desktopAppPort", 65536}}, nullptr},
      {Json{{"desktopAppPort", 80.0}}, nullptr},
      {Json::object(), nullptr},
  };
  int last_port = 1;
  for (const auto& c : cases) {
    HostReply r = host_dispatch("launch_app", c.params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), refusal);
    if (!c.port.is_null()) last_port = c.port.get<int>();
    Json saved = load_json_file(settings).value();
    EXPECT_EQ(saved["extensionPort"], last_port) << to_compact_json(c.params);
    EXPECT_EQ(saved["keep"], 1);
    if (!c.port.is_null()) {
      EXPECT_EQ(saved["desktopAppPort"], last_port) << to_compact_json(c.params);
    }
  }
}

TEST(LaunchApp, BackgroundStartsMinimised) {
  test::ScopedEnv env;
  env.set("OSR_APP_WINDOW", "10,20");
  env.set("OSTREL_LAUNCH_TEST", "kept");
  auto has = [](const std::vector<std::string>& e, const std::string& entry) {
    return std::count(e.begin(), e.end(), entry);
  };
  auto background = launch_environment(true);
  EXPECT_EQ(has(background, "OSR_APP_WINDOW=minimized"), 1);
  EXPECT_EQ(has(background, "OSR_APP_WINDOW=10,20"), 0);
  EXPECT_EQ(has(background, "OSTREL_LAUNCH_TEST=kept"), 1);
  auto foreground = launch_environment(false);
  EXPECT_EQ(has(foreground, "OSR_APP_WINDOW=10,20"), 1);
  EXPECT_EQ(has(foreground, "OSR_APP_WINDOW=minimized"), 0);
  EXPECT_EQ(has(foreground, "OSTREL_LAUNCH_TEST=kept"), 1);
}

// The real program is named ostrel-app and starts a copy of itself. Without a
// display the started application cannot open a window and ends by itself.
TEST(LaunchApp, TheNativeHostStartsTheApplication) {
  test::TempHome home;
  test::ScopedEnv env;
  env.unset("DISPLAY");
  env.unset("WAYLAND_DISPLAY");
  HostCaller host(Transport::NativeMessaging);
  HostReply r = host.call("launch_app", {{"background", true}, {"extensionPort", 5555}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value(), Json({{"launched", true}, {"path", fs::canonical(OSTREL_APP_PATH).string()}}));
  EXPECT_EQ(load_json_file(home.home() / "ostrel" / "settings.json").value(),
            Json({{"desktopAppPort", 5555}, {"extensionPort", 5555}}));
}

}  // namespace
}  // namespace ostrel
