#pragma once
// Methods this host offers by name only: the answers say what is missing on
// this platform, after the parameters that are given have been checked.

#include <string_view>

#include "common/host_reply.h"

namespace ostrel {

HostReply select_region_method(const Json& params);

// The clipboard's text methods; the answer names the method.
HostReply clipboard_text_method(std::string_view method, const Json& params);
// The clipboard's image methods.
HostReply clipboard_image_method(const Json& params);

}  // namespace ostrel
