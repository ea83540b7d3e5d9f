#include "ocr/ocr_image.h"

#include <optional>
#include <string>
#include <utility>

#include "common/base64.h"
#include "common/file_io.h"
#include "ocr/ocr_models.h"
#include "png/png_codec.h"

namespace ostrel {

Json ocr_answer_json(const std::vector<OcrLine>& lines) {
  Json out_lines = Json::array();
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i].text;
    Json words = Json::array();
    for (const auto& w : lines[i].words) {
      words.push_back(
          Json{{"rect", Json{{"height", w.height}, {"width", w.width}, {"x", w.x}, {"y", w.y}}}, {"text", w.text}});
    }
    out_lines.push_back(Json{{"text", lines[i].text}, {"words", std::move(words)}});
  }
  return Json{{"lines", std::move(out_lines)}, {"text", std::move(text)}};
}

HostReply run_ocr_image(const Json& params) {
  // In a fresh process the image is decoded while the model files are read,
  // and read while Tesseract loads them; the engine's errors still answer
  // before anything else.
  preload_ocr_engine();
  std::optional<Error> input_error;
  std::optional<RgbImage> image;
  const Json* content = json_member(params, "content");
  const Json* path = json_member(params, "path");
  std::vector<uint8_t> bytes;
  if (content != nullptr && content->is_string()) {
    auto decoded = base64_decode(content->get_ref<const std::string&>());
    if (decoded) {
      bytes = std::move(*decoded);
    } else {
      input_error = Error::wrap(ErrorKind::bad_params, "base64 decode failed", decoded.error());
    }
  } else if (path != nullptr && path->is_string()) {
    const auto& name = path->get_ref<const std::string&>();
    auto read = read_file_bytes(name);
    if (read) {
      bytes = std::move(*read);
    } else {
      input_error = Error::wrap(ErrorKind::read_failed, name, read.error());
    }
  } else {
    input_error = Error::bad_params("pass image bytes as 'content' (base64) or a 'path'");
  }
  if (!input_error) {
    auto decoded = decode_png_rgb(bytes);
    if (decoded) {
      image = std::move(*decoded);
    } else {
      input_error = Error::wrap(ErrorKind::bad_image, "cannot decode", decoded.error());
    }
  }

  auto unloaded = access_ocr_engine_unloaded();
  if (!unloaded) return unloaded.error();
  std::optional<Result<std::vector<OcrLine>>> lines;
  if (image) lines = read_text(**unloaded, *image);

  auto engine = access_ocr_engine();
  if (!engine) return engine.error();
  if (input_error) return *input_error;
  if (!*lines) return lines->error();
  return ocr_answer_json(**lines);
}

}  // namespace ostrel
