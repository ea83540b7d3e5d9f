#include "ocr/ocr_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/base64.h"
#include "common/file_io.h"
#include "common/text.h"
#include "datafiles/folders.h"

namespace ostrel {
namespace fs = std::filesystem;
namespace {

std::string path_text(const fs::path& path) { return to_utf8_lossy(path.native()); }

// What the once-cell holds: the engine, or the error text of its build.
struct EngineOutcome {
  std::shared_ptr<OcrEngine> engine;
  std::string error;
};

// Set at most once and never freed: the engine's threads live as long as
// the process.
std::atomic<EngineOutcome*> g_engine{nullptr};

Result<std::shared_ptr<OcrEngine>> answer(const EngineOutcome& outcome) {
  if (outcome.engine) return outcome.engine;
  return Error{outcome.error};
}

EngineOutcome build_engine(const fs::path& detection_path, const fs::path& recognition_path) {
  auto detection = load_ocr_model(detection_path.native(), OcrModelRole::Detection);
  if (!detection) return {nullptr, "ocr_failed: load detection model: " + detection.error()};
  auto recognition = load_ocr_model(recognition_path.native(), OcrModelRole::Recognition);
  if (!recognition) return {nullptr, "ocr_failed: load recognition model: " + recognition.error()};
  auto engine = create_ocr_engine(std::move(*detection), std::move(*recognition));
  if (!engine) return {nullptr, "ocr_failed: engine init: " + engine.error()};
  return {std::move(*engine), {}};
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

std::string models_missing_text(const fs::path& detection_path) {
  return "ocr_models_missing: expected " + path_text(detection_path) + " and " + kRecognitionModelFile +
         " \u2014 install the Debian packages tesseract-ocr-osd and tesseract-ocr-eng, then copy "
         "/usr/share/tesseract-ocr/5/tessdata/osd.traineddata to " +
         kDetectionModelFile + " and /usr/share/tesseract-ocr/5/tessdata/eng.traineddata to " + kRecognitionModelFile +
         " in that folder once (or call ocr_install_models), or set OSTREL_OCR_MODELS "
         "to their folder";
}

Result<std::shared_ptr<OcrEngine>> access_ocr_engine() {
  if (const EngineOutcome* held = g_engine.load(std::memory_order_acquire)) return answer(*held);
  const fs::path dir = ocr_models_dir();
  const fs::path detection = dir / kDetectionModelFile;
  const fs::path recognition = dir / kRecognitionModelFile;
  struct stat st {};
  if (::stat(detection.c_str(), &st) != 0 || ::stat(recognition.c_str(), &st) != 0) {
    return Error{models_missing_text(detection)};
  }
  auto* fresh = new EngineOutcome(build_engine(detection, recognition));
  EngineOutcome* expected = nullptr;
  if (!g_engine.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    // Another thread stored first; its outcome stands.
    delete fresh;
    return answer(*expected);
  }
  return answer(*fresh);
}

HostReply ocr_install_models(const Json& params) {
  const fs::path dir = ocr_models_dir();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error{"write_failed: " + path_text(dir) + ": " + os_error_text(ec.value())};
  }
  Json installed = Json::array();
  const std::pair<const char*, const char*> roles[] = {{"detection", kDetectionModelFile},
                                                       {"recognition", kRecognitionModelFile}};
  for (const auto& [key, file] : roles) {
    const Json* value = json_member(params, key);
    if (value == nullptr || !value->is_string()) {
      return Error{std::string("bad_params: missing '") + key + "' (base64 model bytes)"};
    }
    auto bytes = base64_decode(value->get_ref<const std::string&>());
    if (!bytes) return Error{std::string("bad_params: ") + key + " base64 decode failed: " + bytes.error()};
    const fs::path path = dir / file;
    const std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto written = write_whole_file(path, data); !written) {
      return Error{"write_failed: " + path_text(path) + ": " + written.error()};
    }
    installed.push_back(Json{{"bytes", bytes->size()}, {"path", path_text(path)}});
  }
  return Json{{"installed", std::move(installed)}};
}

HostReply ocr_language_list_method(const Json&) { return Json::array({"en-US"}); }

}  // namespace ostrel
