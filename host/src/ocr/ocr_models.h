#pragma once
// Where the OCR models live, how they are installed, and the process-wide
// engine built from them once.

#include <filesystem>
#include <memory>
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
std::string models_missing_text(const std::filesystem::path& detection_path);

// The engine of this process. The first call with both model files present
// builds it; its outcome, the engine or an "ocr_failed: " text, is kept for
// the life of the process. Missing files give the models-missing text and
// keep nothing.
Result<std::shared_ptr<OcrEngine>> access_ocr_engine();

// The host method ocr_install_models.
HostReply ocr_install_models(const Json& params);

// The host method ocr_language_list: the languages the models read.
HostReply ocr_language_list_method(const Json& params);

}  // namespace ostrel
