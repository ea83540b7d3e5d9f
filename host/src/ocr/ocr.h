#pragma once
// Method group of text recognition: languages, model install, OCR of images, text wait.

#include <string_view>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply ocr_dispatch(std::string_view method, const Json& params);

}  // namespace ostrel
