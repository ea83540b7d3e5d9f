#pragma once
// The OCR engine: Tesseract with two models. An image is first prepared so
// that all its text is dark on white, whatever its colours (screen_text.h);
// its upright text lines are then found from the ink (text_lines.h). Where
// the ink runs up or down the image, the detection model (Tesseract's
// orientation and script data) drives a layout pass that finds and orients
// those lines. The recognition model (an LSTM line recogniser) reads each
// line. Every worker thread of the engine keeps its own Tesseract instances,
// built from the same model bytes, so requests from several threads run at
// the same time without a lock around Tesseract.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "image/rgb_image.h"
#include "ocr/model_data.h"

namespace ostrel {

// One recognised character and its rectangle in the input image's pixels.
struct OcrChar {
  char32_t code_point = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
};

// A text line as recognised: nothing when the engine could not read it,
// else its characters in order, with a space (32) between words.
using OcrLineChars = std::optional<std::vector<OcrChar>>;

// Where reading an image failed.
enum class OcrStage { Input, Detect, Recognize };
struct OcrFailure {
  OcrStage stage = OcrStage::Input;
  std::string reason;
};

// The lines of one image, in the engine's reading order, or its failure.
struct OcrReading {
  std::optional<OcrFailure> failure;
  std::vector<OcrLineChars> lines;
};

// Sides of an image that were cut out of a larger one. Text touching such a
// side is cut too; the neighbouring piece, which overlaps, holds it whole.
struct CutSides {
  bool left = false;
  bool top = false;
  bool right = false;
  bool bottom = false;
};

// One image to read.
struct OcrPiece {
  const RgbImage* image = nullptr;
  CutSides cut;
  // The image the piece was cut from, if any, and the piece's place in it.
  const RgbImage* whole = nullptr;
  uint32_t x = 0;
  uint32_t y = 0;
};

class OcrEngine {
 public:
  ~OcrEngine();
  OcrEngine(const OcrEngine&) = delete;
  OcrEngine& operator=(const OcrEngine&) = delete;

  // Reads each image: makes its input, finds its lines and recognises them.
  // Words whose ink touches a cut side are left out. The images are worked
  // on together by the engine's threads; the answer holds one reading per
  // image, in order, its lines top to bottom and then left to right.
  std::vector<OcrReading> read_images(std::span<const OcrPiece> pieces);

  size_t thread_count() const;
  // The recognition instances built so far, one per thread in the end. They
  // are all built at once from the engine's start; until a thread holds one,
  // it reads no line.
  size_t recognizer_count() const;
  // Whether Tesseract took both models: waits until the first thread has
  // loaded the detection model and a recognition instance is built (or every
  // build failed), or until `deadline` (nothing then). The error says which
  // model Tesseract refused, detection first: "load detection model: ...".
  // Text read before this answers is the image's text only if it succeeds.
  std::optional<Status> loaded(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Builds no more recognition instances; waits for those being built.
  void stop_building();
  // For the program's end: builds no more instances, and the jobs in hand
  // or queued answer at once, so that a read in progress fails with "the
  // program is ending" as soon as the jobs that run now are done. Waits for
  // nothing.
  void cut_short();
  // Whether a thread of the engine runs a job or builds an instance, or a job waits.
  bool busy() const;

 private:
  friend Result<std::shared_ptr<OcrEngine>> start_ocr_engine(OcrModel detection, OcrModel recognition);
  struct Impl;
  explicit OcrEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the engine's worker threads on the two models' bytes (read and
// checked, not yet loaded): the first thread loads the detection model while
// every other builds its recognition instance, all at once, and the first
// builds its own after. The engine reads text from then on; loaded() tells
// whether Tesseract took the models.
Result<std::shared_ptr<OcrEngine>> start_ocr_engine(OcrModel detection, OcrModel recognition);

}  // namespace ostrel
