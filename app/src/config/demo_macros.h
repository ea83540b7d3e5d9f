#pragma once
// The demo and test macros that ship with the program, written into the demo
// folder of the macro folder at every start.

#include <cstdint>
#include <filesystem>

#include "common/file_io.h"

namespace ostrel {

// The macro folder's "Demo and QA Test Scripts/Desktop App (high speed)"
// (not created by this call).
std::filesystem::path demo_macro_dir();

// Renames demo files of earlier releases, then writes every demo macro whose
// file is missing or differs (line endings aside). A changed or unreadable
// file is first kept as "{name}.bak" and is not replaced when that copy
// fails. Answers the number of files written; never fails. Each file is
// written through a temporary file renamed into place; it is flushed to the
// disk only when it replaces a backed-up copy (`calls` reach the system).
uint64_t install_demo_macros(const AtomicReplaceCalls& calls = system_replace_calls());

}  // namespace ostrel
