#pragma once
// The permission methods: which of the desktop's permissions this program
// holds, and asking for them through the back end.

#include <stop_token>
#include <string>

#include "backend/desktop_backend.h"
#include "common/host_reply.h"

namespace ostrel {

// get_permission_status' answer: {"accessibility", "screenRecording"}.
Json permission_status_json(const PermissionStatus& status);

HostReply get_permission_status_method(const Json& params, std::stop_token stop);
HostReply open_permission_pane_method(const Json& params);
// A stop ends the asking (a consent dialog is closed) with the stop error.
HostReply request_permission_method(const Json& params, std::stop_token stop);

// The "kind" of the permission methods' parameters, or
// "bad_params: missing 'kind' (accessibility | screenRecording)".
Result<std::string> permission_kind(const Json& params);

}  // namespace ostrel
