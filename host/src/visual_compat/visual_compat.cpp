/*
 * Keeps a machine identity file and a JSON file of compatibility reports in one folder, and
 * captures the display into a PNG. load_state_locked reads the identity, creating it when needed,
 * and keeps the stored reports only when the file's machineId matches that identity; it then adds
 * the display list. The save method takes the in-process mutex and then the folder's flock,
 * reloads that state, checks the report against it, appends it, keeps the newest kMaxReports and
 * writes the file. machine_id and the report read-change-write run only under state_mutex().
 * json_values_equal is what compares the report's machineId with the loaded one.
 */
#include "visual_compat/visual_compat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "backend/displays.h"
#include "capture/capture_files.h"
#include "capture/image_search.h"
#include "common/file_io.h"
#include "common/numbers.h"
#include "common/text.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIdFile = "visual-machine-id.txt";
constexpr std::string_view kReportFile = "visual-compatibility.json";
constexpr size_t kMaxReports = 20;
constexpr size_t kMaxReportBytes = 200000;
constexpr std::string_view kRefused = "visual compatibility: invalid report or machine identity changed; run the check again";

// Serialises, within this process, the making of the identity file and the
// read-change-write of the report file.
std::mutex& state_mutex() {
  // Allocated once and never deleted, so the mutex has no destructor to run at exit and stays
  // usable from threads that are still running then.
  static auto* m = new std::mutex();
  return *m;
}

// Wall-clock nanoseconds, used to make the identity and the capture file names unique; a clock
// before the epoch gives 0 instead of a wrapped unsigned value.
uint64_t nanos_since_epoch() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

// The file's whole content; nothing when it does not exist.
Result<std::optional<std::string>> read_file(const fs::path& path) {
  // An empty optional means the file is absent (ENOENT); any other read failure is passed on as an
  // error.
  int err = 0;
  auto text = read_file_string(path, &err);
  if (text) return std::optional<std::string>(std::move(*text));
  if (err == ENOENT) return std::optional<std::string>();
  return text.error();
}

bool is_blank(std::string_view text) { return trim_text(text).empty(); }

Status write_whole(int fd, std::string_view text) {
  if (!write_all(fd, text.data(), text.size())) return os_error(errno);
  return {};
}

Status write_id(int fd, std::string_view id) {
  Status written = write_whole(fd, id);
  // fd is closed whether or not the write worked; a close failure is reported only when the write
  // succeeded, so the first failure is the one answered.
  if (::close(fd) != 0 && written) return os_error(errno);
  return written;
}

// This machine's identity, made and stored on first use. Needs state_mutex().
Result<std::string> machine_id(const fs::path& dir, WaitClock& clock) {
  const fs::path path = dir / kIdFile;
  auto existing = read_file(path);
  if (!existing) return existing.error();
  // A non-blank file is returned as stored, without trimming.
  if (*existing && !is_blank(**existing)) return **existing;

  // For example "visual-<nanoseconds>-<pid>"; the pid keeps two processes that start in the same
  // nanosecond apart.
  const std::string id = "visual-" + std::to_string(nanos_since_epoch()) + "-" + std::to_string(::getpid());
  if (*existing) {
    // Only white space: replace it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    OSTREL_TRY(write_id(fd, id));
    return id;
  }
  // O_EXCL makes creation atomic across processes: only one creator succeeds, and the others get
  // EEXIST and read what that creator writes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    OSTREL_TRY(write_id(fd, id));
    return id;
  }
  if (errno != EEXIST) return os_error(errno);
  // Another process made it just now; give it a moment to write its id.
  for (int attempt = 0;; ++attempt) {
    auto again = read_file(path);
    if (!again) return again.error();
    const std::string content = again->value_or("");
    if (!is_blank(content) || attempt >= 100) return content;
    clock.sleep_for(std::chrono::milliseconds(10));
  }
}

// Reports of another identity are never answered: the array stays empty unless the file's
// machineId string equals this machine's id.
HostReply load_state_locked(WaitClock& clock) {
  const fs::path dir = visual_compat_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return os_error(ec.value());

  auto id = machine_id(dir, clock);
  if (!id) return id.error();

  const fs::path report_path = dir / kReportFile;
  Json reports = Json::array();
  struct stat st {};
  // With no report file there are no reports. A load that fails as missing, because the file went
  // between stat and load, also gives none; any other load error fails the call.
  if (::stat(report_path.c_str(), &st) == 0) {
    auto loaded = load_json_file(report_path);
    if (!loaded) {
      if (!loaded.error().is(ErrorKind::missing)) return loaded.error();
    } else if (const Json* stored = json_member(*loaded, "machineId");
               stored != nullptr && stored->is_string() && stored->get_ref<const std::string&>() == *id) {
      const Json* stored_reports = json_member(*loaded, "reports");
      // A stored object without "reports" answers null here; the save method turns any non-array
      // back into an empty array.
      reports = stored_reports ? *stored_reports : Json(nullptr);
    }
  }

  auto displays = get_display_list();
  if (!displays) return displays.error();
  return Json{{"displays", std::move(*displays)},
              {"hostVersion", kHostVersion},
              {"machineId", *id},
              {"path", report_path.string()},
              {"reports", std::move(reports)}};
}

// Holds an exclusive advisory lock on the compatibility folder, so that saves
// of several host processes take turns as the threads of one process do.
class FolderLock {
 public:
  // Errors from creating the directory are not checked; if open fails, fd_ stays -1 and no lock is
  // taken, so the save is then guarded only by the in-process mutex.
  explicit FolderLock(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      // flock blocks until the other holder releases it; it is retried only when a signal
      // interrupts it.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

enum class NumberKind { NonNegative, Negative, Float };

// Unsigned integers and non-negative signed integers share one kind, so 5 read as unsigned equals
// 5 read as signed, while 5.0 is Float and differs from both.
NumberKind number_kind(const Json& v) {
  if (v.is_number_float()) return NumberKind::Float;
  if (v.is_number_unsigned()) return NumberKind::NonNegative;
  // Reached only for signed integers, where get<int64_t> is exact.
  return v.get<int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
}

}  // namespace

fs::path visual_compat_dir() {
  fs::path base = xdg_data_dir();
  if (base.empty()) base = system_temp_folder();
  return base / "Ostrel RPA";
}

HostReply load_visual_compat_state(WaitClock& clock) {
  std::lock_guard lock(state_mutex());
  return load_state_locked(clock);
}

HostReply capture_visual_compat_area(const Json& params, std::stop_token stop) {
  std::optional<DisplayHint> hint;
  const Json* hint_value = json_member(params, "displayHint");
  // Each double is saturated to int64 and then clamped to int32: 3e9 becomes INT32_MAX, and -3e9
  // becomes INT32_MIN. An absent or unparsable hint passes no hint.
  if (auto rect = hint_value ? parse_rect_f64(*hint_value) : std::nullopt) {
    auto to_i32 = [](double v) {
      return static_cast<int32_t>(std::clamp<int64_t>(saturate_to_i64(v), INT32_MIN, INT32_MAX));
    };
    hint = DisplayHint{to_i32(rect->x), to_i32(rect->y), to_i32(rect->width), to_i32(rect->height)};
  }
  auto captured = capture_display_rgb(hint, std::move(stop));
  if (!captured) return captured.error();
  const RgbImage& image = captured->image;
  const std::string name =
      "osr-visual-" + std::to_string(::getpid()) + "-" + std::to_string(nanos_since_epoch()) + ".png";
  auto path = write_private_png(name, image.pixels, image.width, image.height, PixelLayout::Rgb, captured->dpi);
  if (!path) return path.error().with_context("visual capture");
  return Json{{"dpi", captured->dpi},
              {"height", image.height},
              {"hostVersion", kHostVersion},
              {"path", path->string()},
              {"width", image.width},
              {"x", captured->origin_x},
              {"y", captured->origin_y}};
}

// Arrays compare element by element in order. Objects compare by key, whatever the order: with
// equal sizes and every key of a found in b, the key sets are equal. The number rule applies at
// every depth.
bool json_values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const NumberKind kind = number_kind(a);
    if (kind != number_kind(b)) return false;
    switch (kind) {
      case NumberKind::Float: return a.get<double>() == b.get<double>();
      case NumberKind::Negative: return a.get<int64_t>() == b.get<int64_t>();
      case NumberKind::NonNegative: return a.get<uint64_t>() == b.get<uint64_t>();
    }
  }
  // Also reached when only one side is a number, which then differs by type.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

HostReply get_visual_compatibility_method(const Json&) { return load_visual_compat_state(); }

HostReply capture_visual_compatibility_method(const Json& params, std::stop_token stop) {
  return capture_visual_compat_area(params, std::move(stop));
}

// The mutex comes first and the folder lock second, so threads of this process queue on the mutex
// and other processes on flock. Reloading under both locks builds the new list from the latest
// file.
HostReply save_visual_compatibility_method(const Json& params) {
  std::lock_guard lock(state_mutex());
  FolderLock folder_lock(visual_compat_dir());
  auto state = load_state_locked(steady_wait_clock());
  if (!state) return state;

  const Json* given = json_member(params, "report");
  const Json report = given ? *given : Json(nullptr);
  const Json* report_id = json_member(report, "machineId");
  const Json* paths = json_member(report, "paths");
  const Json* checked_at = json_member(report, "checkedAt");
  // A missing machineId counts as null, which never equals the string id. Every refusal (wrong
  // identity, paths not an array, checkedAt not a string, compact JSON over 200000 bytes) gets the
  // same message.
  if (!json_values_equal(report_id ? *report_id : Json(nullptr), (*state)["machineId"]) || paths == nullptr ||
      !paths->is_array() || checked_at == nullptr || !checked_at->is_string() ||
      to_compact_json(report).size() > kMaxReportBytes) {
    return Error::denied(std::string(kRefused));
  }

  const Json& stored = (*state)["reports"];
  Json reports = stored.is_array() ? stored : Json::array();
  reports.push_back(report);
  // Keeps the newest kMaxReports: with 21 entries the oldest one is erased.
  if (reports.size() > kMaxReports) reports.erase(reports.begin(), reports.end() - kMaxReports);
  (*state)["reports"] = reports;

  // The file holds only machineId and reports; displays, path and hostVersion appear only in the
  // answer.
  const Json file{{"machineId", (*state)["machineId"]}, {"reports", std::move(reports)}};
  OSTREL_TRY(save_json_file(visual_compat_dir() / kReportFile, file));
  // The answer is the reloaded state with the new report already in its list.
  return state;
}

}  // namespace ostrel
