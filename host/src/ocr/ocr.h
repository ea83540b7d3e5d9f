#pragma once
// Text recognition as the host offers it: the language list method.

#include "common/host_reply.h"

namespace ostrel {

HostReply ocr_language_list_method(const Json& params);

}  // namespace ostrel
