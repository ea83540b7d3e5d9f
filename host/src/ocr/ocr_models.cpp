#include "ocr/ocr_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "datafiles/folders.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

Result<std::shared_ptr<OcrEngine>> build_engine(const fs::path& detection_path, const fs::path& recognition_path) {
  // The files are read and checked here, side by side (most of that time is
  // page faults on the fresh buffers); Tesseract loads them on the engine's
  // threads, which answer through OcrEngine::loaded whether it took them. A
  // fresh host's first request reads its image meanwhile.
  std::optional<Result<OcrModel>> detection;
  auto read_detection = [&] {
    try {
      detection = read_ocr_model(detection_path.native(), OcrModelRole::Detection);
    } catch (const std::exception& e) {
      detection = Result<OcrModel>(Error::general(e.what()));
    }
  };
  std::optional<Result<OcrModel>> recognition;
  {
    std::thread reader;
    try {
      reader = start_joinable_thread("ocr-model-read", read_detection);
    } catch (const std::system_error&) {
      read_detection();
    }
    // Joined however this scope is left: the reader writes into `detection`.
    struct Joined {
      std::thread& thread;
      ~Joined() {
        if (thread.joinable()) thread.join();
      }
    } joined{reader};
    // Loading the library meanwhile spares the engine's threads the wait.
    prepare_tesseract();
    recognition = read_ocr_model(recognition_path.native(), OcrModelRole::Recognition);
  }
  if (!*detection) return Error::wrap(ErrorKind::ocr_failed, "load detection model", detection->error());
  if (!*recognition) return Error::wrap(ErrorKind::ocr_failed, "load recognition model", recognition->error());
  auto engine = start_ocr_engine(std::move(**detection), std::move(**recognition));
  if (!engine) return Error::wrap(ErrorKind::ocr_failed, "engine init", engine.error());
  return std::move(*engine);
}

void stop_builds_at_exit();

// The engine's outcome once Tesseract has taken (or refused) its models: a
// refusal is the outcome for the life of the process, as a failed build's.
std::optional<Result<std::shared_ptr<OcrEngine>>> loaded_engine(
    Result<std::shared_ptr<OcrEngine>> engine, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!engine) return engine;
  const std::optional<Status> taken = (*engine)->loaded(deadline);
  if (!taken) return std::nullopt;
  stop_builds_at_exit();
  if (!*taken) return Result<std::shared_ptr<OcrEngine>>(Error::wrap(ErrorKind::ocr_failed, taken->error()));
  return engine;
}

// The process's engine: built once, on a thread of its own, while callers
// wait for it as long as each of them may. Never freed: the engine's threads
// live as long as the process.
struct EngineCell {
  std::mutex mutex;
  std::condition_variable built;
  bool building = false;
  bool cut_short = false;  // the program ends: no build starts
  std::optional<Result<std::shared_ptr<OcrEngine>>> outcome;
  OcrEngineBuild build = build_engine;
};

EngineCell& engine_cell() {
  static EngineCell* cell = new EngineCell;
  return *cell;
}

// At exit the engine's threads may still be building recognition instances;
// Tesseract's globals must outlive that, so the process waits for the build
// in progress before they go.
void stop_engine_builds() {
  EngineCell& cell = engine_cell();
  std::shared_ptr<OcrEngine> engine;
  {
    std::lock_guard guard(cell.mutex);
    if (cell.outcome && *cell.outcome) engine = **cell.outcome;
  }
  if (engine) engine->stop_building();
}

// Tesseract's own statics (its dictionary cache among them) come into being
// during the first instance builds, and exit destroys them in the reverse
// order of their making: the wait above is registered once both models have
// been loaded, after them, so that it runs before they go.
void stop_builds_at_exit() {
  static std::once_flag registered;
  std::call_once(registered, [] { std::atexit(stop_engine_builds); });
}

void run_build(EngineCell& cell, const OcrEngineBuild& build, const fs::path& detection, const fs::path& recognition) {
  Result<std::shared_ptr<OcrEngine>> outcome = Error::ocr_failed("engine init: unknown failure");
  try {
    outcome = build(detection, recognition);
  } catch (const std::exception& e) {
    outcome = Error::ocr_failed(std::string("engine init: ") + e.what());
  } catch (...) {
  }
  std::shared_ptr<OcrEngine> engine = outcome ? *outcome : nullptr;
  bool cut_short = false;
  {
    std::lock_guard guard(cell.mutex);
    cell.outcome = std::move(outcome);
    cell.building = false;
    cut_short = cell.cut_short;
  }
  if (engine && cut_short) engine->cut_short();
  cell.built.notify_all();
  // With nobody asking yet (a preload), this thread waits for the loading.
  if (engine) {
    (void)engine->loaded(std::nullopt);
    stop_builds_at_exit();
  }
}

// Starts the build unless it has begun or ended. Caller holds the cell's lock.
// Missing model files start nothing and answer their error.
std::optional<Error> start_build_locked(EngineCell& cell, std::unique_lock<std::mutex>& lock) {
  if (cell.outcome || cell.building) return std::nullopt;
  if (cell.cut_short) return Error::ocr_failed("engine init: the program is ending");
  const fs::path dir = ocr_models_dir();
  const fs::path detection = dir / kDetectionModelFile;
  const fs::path recognition = dir / kRecognitionModelFile;
  struct stat st {};
  if (::stat(detection.c_str(), &st) != 0 || ::stat(recognition.c_str(), &st) != 0) {
    return models_missing_error(detection);
  }
  cell.building = true;
  OcrEngineBuild build = cell.build;
  // Not awaited at exit: the loading may take seconds, and the program's end
  // does not wait for it (ocr_work_running tells the end what still runs).
  if (!start_named_thread(
          "ocr-models", [&cell, build, detection, recognition] { run_build(cell, build, detection, recognition); },
          ThreadOptions{.exit = ThreadExit::left_running})) {
    // No thread to spare: the caller builds it, as it would have to wait anyway.
    lock.unlock();
    run_build(cell, build, detection, recognition);
    lock.lock();
  }
  return std::nullopt;
}

std::optional<Result<std::shared_ptr<OcrEngine>>> engine_within(std::optional<std::chrono::milliseconds> wait) {
  EngineCell& cell = engine_cell();
  std::unique_lock lock(cell.mutex);
  if (auto missing = start_build_locked(cell, lock)) return Result<std::shared_ptr<OcrEngine>>(std::move(*missing));
  const auto ready = [&cell] { return cell.outcome.has_value(); };
  if (wait) {
    if (!cell.built.wait_for(lock, *wait, ready)) return std::nullopt;
  } else {
    cell.built.wait(lock, ready);
  }
  return *cell.outcome;
}

}  // namespace

fs::path ocr_models_dir() {
  if (const char* env = std::getenv("OSTREL_OCR_MODELS")) return fs::path(env);
  fs::path base = xdg_data_dir();
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / "ostrel" / "ocr-models";
}

Error models_missing_error(const fs::path& detection_path) {
  return Error::ocr_models_missing("expected " + path_text(detection_path) + " and " + kRecognitionModelFile +
                   " \u2014 install the Debian packages tesseract-ocr-osd and tesseract-ocr-eng, then copy "
                   "/usr/share/tesseract-ocr/5/tessdata/osd.traineddata to " +
                   kDetectionModelFile + " and /usr/share/tesseract-ocr/5/tessdata/eng.traineddata to " +
                   kRecognitionModelFile +
                   " in that folder once (or call ocr_install_models), or set OSTREL_OCR_MODELS "
                   "to their folder");
}

Result<std::shared_ptr<OcrEngine>> access_ocr_engine() {
  return *loaded_engine(*engine_within(std::nullopt), std::nullopt);
}

std::optional<Result<std::shared_ptr<OcrEngine>>> access_ocr_engine_within(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto engine = engine_within(wait);
  if (!engine) return std::nullopt;
  return loaded_engine(std::move(*engine), deadline);
}

Result<std::shared_ptr<OcrEngine>> access_ocr_engine_unloaded() { return *engine_within(std::nullopt); }

void preload_ocr_engine() {
  EngineCell& cell = engine_cell();
  std::unique_lock lock(cell.mutex);
  (void)start_build_locked(cell, lock);
}

void cut_ocr_work_short() {
  EngineCell& cell = engine_cell();
  std::shared_ptr<OcrEngine> engine;
  {
    std::lock_guard guard(cell.mutex);
    cell.cut_short = true;
    if (cell.outcome && *cell.outcome) engine = **cell.outcome;
  }
  if (engine) engine->cut_short();
}

bool ocr_work_running() {
  EngineCell& cell = engine_cell();
  std::shared_ptr<OcrEngine> engine;
  {
    std::lock_guard guard(cell.mutex);
    if (cell.building) return true;
    if (cell.outcome && *cell.outcome) engine = **cell.outcome;
  }
  return engine && engine->busy();
}

OcrEngineBuild default_ocr_engine_build() { return build_engine; }

void set_ocr_engine_build(OcrEngineBuild build) {
  EngineCell& cell = engine_cell();
  std::lock_guard guard(cell.mutex);
  cell.build = std::move(build);
}

HostReply ocr_install_models(const Json& params) {
  const fs::path dir = ocr_models_dir();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::write_failed(path_text(dir) + ": " + os_error_text(ec.value()));
  }
  Json installed = Json::array();
  const std::pair<const char*, const char*> roles[] = {{"detection", kDetectionModelFile},
                                                       {"recognition", kRecognitionModelFile}};
  for (const auto& [key, file] : roles) {
    const Json* value = json_member(params, key);
    if (value == nullptr || !value->is_string()) {
      return Error::bad_params(std::string("missing '") + key + "' (base64 model bytes)");
    }
    auto bytes = base64_decode(value->get_ref<const std::string&>());
    if (!bytes) return Error::wrap(ErrorKind::bad_params, key + std::string(" base64 decode failed"), bytes.error());
    const fs::path path = dir / file;
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = write_whole_file(path, data); !written) {
      return Error::wrap(ErrorKind::write_failed, path_text(path), written.error());
    }
    installed.push_back(Json{{"bytes", bytes->size()}, {"path", path_text(path)}});
  }
  return Json{{"installed", std::move(installed)}};
}

HostReply ocr_language_list_method(const Json&) { return Json::array({"en-US"}); }

}  // namespace ostrel
