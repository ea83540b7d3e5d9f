#pragma once
// Overlay methods: this host draws no overlays. The show methods check their
// parameters and answer that nothing was shown; the hide methods succeed.

#include <string_view>

#include "dispatch/host_dispatch.h"

namespace ostrel {

HostReply overlay_method(std::string_view method, const Json& params);

}  // namespace ostrel
