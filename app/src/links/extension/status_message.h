#pragma once
// The "status" message that tells a browser extension what the application
// is doing: versions, the run, the MCP link, permissions, settings, folders
// and the macro open in the editor.

#include <string>

#include "common/json.h"

namespace ostrel {

struct SharedState;

// Built afresh on every call; sources that fail give their fallback (null
// permissions, empty texts). May create the data and macro folders.
Json build_status_message(SharedState& state);

// What the status push compares between two messages: "running",
// "lastResult", the MCP link's "status" and the editor's "name".
std::string status_signature(const Json& status);

// The signature of the message build_status_message would build now, read
// from those four sources alone: far cheaper than the whole message.
std::string current_status_signature(SharedState& state);

}  // namespace ostrel
