#pragma once
// Where the OCR models live, how they are installed, and the process-wide
// engine built from them once.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/host_reply.h"
#include "common/json.h"
#include "common/result.h"
#include "ocr/ocr_engine.h"

namespace ostrel {

inline constexpr const char* kDetectionModelFile = "text-detection.traineddata";
inline constexpr const char* kRecognitionModelFile = "text-recognition.traineddata";

// OSTREL_OCR_MODELS when set (even empty), else the XDG data folder (or the
// temporary folder without a home) plus "ostrel/ocr-models". Never cached.
std::filesystem::path ocr_models_dir();

// "ocr_models_missing: expected {detection path} and text-recognition... — hint".
Error models_missing_error(const std::filesystem::path& detection_path);

// The engine of this process. The first call with both model files present
// starts building it, on a thread of its own; its outcome, the engine or an
// "ocr_failed: " text, is kept for the life of the process. Missing files give
// the models-missing text and keep nothing. Waits for the build as long as it
// takes.
Result<std::shared_ptr<OcrEngine>> access_ocr_engine();

// The same, waiting at most `wait` for a build in progress: nothing while the
// engine is still being built after that, so that a caller with a deadline
// (a text wait's slice) is never held up by the loading of the models.
std::optional<Result<std::shared_ptr<OcrEngine>>> access_ocr_engine_within(std::chrono::milliseconds wait);

// The same, without waiting for Tesseract to take the models: the engine
// reads text at once, while its threads still load them. What it reads is
// the answer only once access_ocr_engine gives the engine; its error comes
// first otherwise.
Result<std::shared_ptr<OcrEngine>> access_ocr_engine_unloaded();

// Starts building the engine in the background when the model files are there
// and no build has begun; returns at once. The program calls it at start, so
// that its first text search finds the models loaded.
void preload_ocr_engine();

// For the program's end: no build starts any more, the engine builds no more
// instances, and a read in progress fails with "the program is ending" once
// the jobs that run now are done. Returns at once.
void cut_ocr_work_short();

// Whether OCR work still runs: the models being read or loaded, an instance
// being built, text being read. Tesseract's globals must not be destroyed
// under it: a process that ends meanwhile ends without its static clean-up.
bool ocr_work_running();

// How the process builds its engine from the two model files; tests put a
// slow or failing one in place before anything asks for the engine.
using OcrEngineBuild = std::function<Result<std::shared_ptr<OcrEngine>>(const std::filesystem::path& detection,
                                                                        const std::filesystem::path& recognition)>;
OcrEngineBuild default_ocr_engine_build();
void set_ocr_engine_build(OcrEngineBuild build);

// The host method ocr_install_models.
HostReply ocr_install_models(const Json& params);

// The host method ocr_language_list: the languages the models read.
HostReply ocr_language_list_method(const Json& params);

}  // namespace ostrel
