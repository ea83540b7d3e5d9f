#pragma once
// A private OCR model folder for one test: OSTREL_OCR_MODELS points at a fresh
// folder that holds copies of the installed Tesseract data under the model
// file names (or nothing, for tests of the missing-models path).

#include <filesystem>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace ostrel::test {

// The installed Tesseract data the model files are copied from.
std::filesystem::path installed_detection_model();    // osd.traineddata
std::filesystem::path installed_recognition_model();  // eng.traineddata

class TestOcrModels {
 public:
  enum class Contents { Installed, Empty };
  explicit TestOcrModels(Contents contents = Contents::Installed);
  TestOcrModels(const TestOcrModels&) = delete;
  TestOcrModels& operator=(const TestOcrModels&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path detection() const;
  std::filesystem::path recognition() const;
  // Copies the installed data into the folder (again).
  void install() const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace ostrel::test
