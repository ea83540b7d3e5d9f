/*
 * Maps a peer's error text back onto an Error kind through the wire codes in kErrorCodes, and
 * wraps errno values as system errors.
 */
#include "common/result.h"

#include <cerrno>

#include "common/text.h"

namespace ostrel {

Error error_from_text(std::string text) {
  const size_t colon = text.find(": ");
  if (colon != std::string::npos) {
    const std::string_view code(text.data(), colon);
    // Kinds with an empty code are skipped, so "bad_key: no such key" becomes kind bad_key and an
    // unknown prefix stays general with the full text.
    for (const auto& entry : kErrorCodes) {
      if (!entry.code.empty() && entry.code == code) return Error{entry.kind, text.substr(colon + 2)};
    }
  }
  return Error::general(std::move(text));
}

Error os_error(int err) {
  return Error(err == ECONNREFUSED ? ErrorKind::connection_refused : ErrorKind::system_call, os_error_text(err));
}

}  // namespace ostrel
