#include "support/ocr_models.h"

#include <stdexcept>

namespace ostrel::test {
namespace fs = std::filesystem;

namespace {
const fs::path kTessdata = "/usr/share/tesseract-ocr/5/tessdata";
}

fs::path installed_detection_model() { return kTessdata / "osd.traineddata"; }
fs::path installed_recognition_model() { return kTessdata / "eng.traineddata"; }

TestOcrModels::TestOcrModels(Contents contents) {
  env_.set("OSTREL_OCR_MODELS", dir_.path().string());
  if (contents == Contents::Installed) install();
}

fs::path TestOcrModels::detection() const { return dir_.path() / "text-detection.traineddata"; }
fs::path TestOcrModels::recognition() const { return dir_.path() / "text-recognition.traineddata"; }

void TestOcrModels::install() const {
  fs::copy_file(installed_detection_model(), detection(), fs::copy_options::overwrite_existing);
  fs::copy_file(installed_recognition_model(), recognition(), fs::copy_options::overwrite_existing);
}

}  // namespace ostrel::test
