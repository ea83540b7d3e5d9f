#include "common/result.h"

namespace ostrel {

Error error_from_text(std::string text) {
  const size_t colon = text.find(": ");
  if (colon != std::string::npos) {
    const std::string_view code(text.data(), colon);
    for (const auto& entry : kErrorCodes) {
      if (!entry.code.empty() && entry.code == code) return Error{entry.kind, text.substr(colon + 2)};
    }
  }
  return Error{std::move(text)};
}

}  // namespace ostrel
