#pragma once
// The image methods: template searches in given images and on displays, the
// image wait, display captures to PNG files, PNG descriptions, and the
// capture metadata.

#include "common/host_reply.h"

namespace ostrel {

HostReply search_image_method(const Json& params);
HostReply search_desktop_method(const Json& params);
HostReply wait_for_image_method(const Json& params);
HostReply capture_desktop_method(const Json& params);
HostReply get_image_info_method(const Json& params);
HostReply get_desktop_dpi_method(const Json& params);
HostReply search_relative_method(const Json& params);
HostReply get_last_capture_method(const Json& params);

}  // namespace ostrel
