#pragma once
// Whole files read into memory, with the system's reason on failure.

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace ostrel {

// The file's bytes, or the system's text for the failure ("No such file or
// directory (os error 2)"); a folder fails as the read of it does.
Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);

}  // namespace ostrel
