/*
 * Reads the text of a PNG image given as bytes, as a file path, or as host-method params holding
 * base64 or a path. Each entry point first starts the engine build, then gathers the bytes or the
 * error of getting them. read_png_text decodes the image and reads it on the engine while
 * Tesseract may still be loading the models. It then waits for the loaded engine, so that engine
 * errors answer before input errors.
 */
#include "ocr/ocr_image.h"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/file_io.h"
#include "ocr/ocr_models.h"
#include "png/png_codec.h"

namespace ostrel {
namespace {

// Reads the image of the PNG file bytes (or the error of getting them) on the
// engine. In a fresh process the image is decoded while the model files are
// read, and read while Tesseract loads them; the engine's errors still answer
// before anything else.
Result<std::vector<OcrLine>> read_png_text(const Result<std::span<const uint8_t>>& bytes) {
  // The input error is held back, not returned, so that a missing or failed engine is still
  // reported first.
  std::optional<Error> input_error;
  std::optional<RgbImage> image;
  if (!bytes) {
    input_error = bytes.error();
  } else if (auto decoded = decode_png_rgb(*bytes)) {
    image = std::move(*decoded);
  } else {
    input_error = Error::wrap(ErrorKind::bad_image, "cannot decode", decoded.error());
  }

  auto unloaded = access_ocr_engine_unloaded();
  if (!unloaded) return unloaded.error();
  std::optional<Result<std::vector<OcrLine>>> lines;
  // Reading on the unloaded engine overlaps recognition with model loading; the result counts only
  // if access_ocr_engine below succeeds.
  if (image) lines = read_text(**unloaded, *image);

  auto engine = access_ocr_engine();
  if (!engine) return engine.error();
  // With both failing, e.g. an undecodable PNG and missing models, the caller gets the
  // models-missing error.
  if (input_error) return *input_error;
  // Here no input error means the image decoded, so `lines` holds a value.
  return std::move(*lines);
}

Result<std::vector<uint8_t>> file_bytes(const std::string& path) {
  auto read = read_file_bytes(path);
  if (!read) return Error::wrap(ErrorKind::read_failed, path, read.error());
  return std::move(*read);
}

}  // namespace

std::string ocr_text(const std::vector<OcrLine>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Newline only between lines: lines "a" and "b" give "a\nb", and no lines give "".
    if (i > 0) text += '\n';
    text += lines[i].text;
  }
  return text;
}

Json ocr_answer_json(const std::vector<OcrLine>& lines) {
  Json out_lines = Json::array();
  for (const OcrLine& line : lines) {
    Json words = Json::array();
    for (const auto& w : line.words) {
      words.push_back(
          Json{{"rect", Json{{"height", w.height}, {"width", w.width}, {"x", w.x}, {"y", w.y}}}, {"text", w.text}});
    }
    out_lines.push_back(Json{{"text", line.text}, {"words", std::move(words)}});
  }
  return Json{{"lines", std::move(out_lines)}, {"text", ocr_text(lines)}};
}

Result<std::vector<OcrLine>> ocr_image(const OcrImageSource& source) {
  // Preloading before the file read lets the read overlap the engine build.
  preload_ocr_engine();
  if (const auto* png = std::get_if<std::vector<uint8_t>>(&source)) return read_png_text(std::span<const uint8_t>(*png));
  auto bytes = file_bytes(std::get<std::string>(source));
  if (!bytes) return read_png_text(bytes.error());
  return read_png_text(std::span<const uint8_t>(*bytes));
}

HostReply run_ocr_image(const Json& params) {
  preload_ocr_engine();
  // Stays the answer when neither member is a string; when both are strings, "content" wins.
  Result<std::vector<uint8_t>> bytes = Error::bad_params("pass image bytes as 'content' (base64) or a 'path'");
  const Json* content = json_member(params, "content");
  const Json* path = json_member(params, "path");
  if (content != nullptr && content->is_string()) {
    auto decoded = base64_decode(content->get_ref<const std::string&>());
    bytes = decoded ? Result<std::vector<uint8_t>>(std::move(*decoded))
                    : Error::wrap(ErrorKind::bad_params, "base64 decode failed", decoded.error());
  } else if (path != nullptr && path->is_string()) {
    bytes = file_bytes(path->get_ref<const std::string&>());
  }
  auto lines = bytes ? read_png_text(std::span<const uint8_t>(*bytes)) : read_png_text(bytes.error());
  if (!lines) return lines.error();
  return ocr_answer_json(*lines);
}

}  // namespace ostrel
