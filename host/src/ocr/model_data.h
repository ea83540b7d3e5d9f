#pragma once
// The OCR model files: Tesseract's traineddata, checked before Tesseract sees
// it, and the Tesseract instances built from its bytes.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace tesseract {
class TessBaseAPI;
}

namespace ostrel {

// The file-name extension of both model files.
inline constexpr const char* kOcrModelExtension = ".traineddata";

enum class OcrModelRole { Detection, Recognition };

// A model file's bytes, checked and accepted by Tesseract.
struct OcrModel {
  OcrModelRole role = OcrModelRole::Detection;
  std::shared_ptr<const std::vector<uint8_t>> bytes;
  // The Tesseract instance that accepted the bytes, once loaded; the engine
  // reuses it.
  std::shared_ptr<tesseract::TessBaseAPI> instance;
};

// Reads one model file and checks that it holds what its role needs, without
// Tesseract: the model's bytes, with no instance yet.
Result<OcrModel> read_ocr_model(const std::string& path, OcrModelRole role);

// Reads and loads one model file. Errors carry a readable reason, such as
// "Is a directory (os error 21)" or "not Tesseract model data: ...".
Result<OcrModel> load_ocr_model(const std::string& path, OcrModelRole role);

// Why a model that passed read_ocr_model failed to load.
extern const char* const kRefusedModel;

// Loads Tesseract (a native host links it lazily) and quiets its messages;
// every instance build does it first. Cheap once done.
void prepare_tesseract();

// A Tesseract instance built from a model's bytes and set up for its role;
// nullptr when Tesseract refuses them.
std::unique_ptr<tesseract::TessBaseAPI> new_tesseract_instance(const std::vector<uint8_t>& bytes, OcrModelRole role);

}  // namespace ostrel
