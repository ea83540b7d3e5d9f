#pragma once
// The host method ocr_image: the text of a PNG image given as base64 or as a
// file, with its lines and words.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "ocr/read_text.h"

namespace ostrel {

// What ocr_image reads: the bytes of a PNG file, or the path of one.
using OcrImageSource = std::variant<std::vector<uint8_t>, std::string>;

// The lines of the image's text. The OCR engine's errors come first, then
// those of the image ("read_failed: ...", "bad_image: cannot decode: ...").
Result<std::vector<OcrLine>> ocr_image(const OcrImageSource& source);

// The lines' texts, one line each.
std::string ocr_text(const std::vector<OcrLine>& lines);

// {"text", "lines": [{"text", "words": [{"text", "rect"}]}]}.
Json ocr_answer_json(const std::vector<OcrLine>& lines);

// The host method ocr_image: {"content": base64} or {"path": file}.
HostReply run_ocr_image(const Json& params);

}  // namespace ostrel
