#pragma once
// The host method ocr_image: the text of a PNG image given as base64 or as a
// file, with its lines and words.

#include <vector>

#include "common/host_reply.h"
#include "common/json.h"
#include "ocr/read_text.h"

namespace ostrel {

// {"text", "lines": [{"text", "words": [{"text", "rect"}]}]}.
Json ocr_answer_json(const std::vector<OcrLine>& lines);

// The host method ocr_image: {"content": base64} or {"path": file}.
HostReply run_ocr_image(const Json& params);

}  // namespace ostrel
