#pragma once
// A JSON message reader that keeps its buffers from one message to the next.

#include <cstddef>
#include <memory>
#include <string_view>

#include "common/json.h"

namespace ostrel {

// Bytes that must be readable after a text given to
// JsonMessageReader::read_padded; what they hold does not matter.
inline constexpr size_t kJsonReadPadding = 64;

// Reads message after message as parse_json_message does, keeping its
// buffers from one to the next, so that a run of big messages costs no fresh
// memory each. One thread at a time.
class JsonMessageReader {
 public:
  JsonMessageReader();
  ~JsonMessageReader();
  JsonMessageReader(const JsonMessageReader&) = delete;
  JsonMessageReader& operator=(const JsonMessageReader&) = delete;

  // Copies the text into room of the reader's own first.
  Result<Json> read(std::string_view text, int nesting_limit = kJsonNestingLimit);
  // Reads the text where it lies; kJsonReadPadding readable bytes follow it.
  Result<Json> read_padded(std::string_view text, int nesting_limit = kJsonNestingLimit);

  struct Parts;  // the buffers, in json.cpp

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace ostrel
