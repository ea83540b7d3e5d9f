#pragma once
// Methods this host offers by name only: the answers say what is missing on
// this platform, after the parameters that are given have been checked.

#include <string>
#include <string_view>

#include "common/host_reply.h"

namespace ostrel {

HostReply select_region_method(const Json& params);

// The clipboard's text: not on this platform, "not_implemented:
// {read|write}_clipboard_text on this platform".
Result<std::string> read_clipboard_text();
Status write_clipboard_text(std::string_view text);
HostReply read_clipboard_text_method(const Json& params);
HostReply write_clipboard_text_method(const Json& params);
// The clipboard's image methods.
HostReply clipboard_image_method(const Json& params);

}  // namespace ostrel
