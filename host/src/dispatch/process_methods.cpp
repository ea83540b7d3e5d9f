// Not built yet: each method answers "not_implemented: {method}".
#include "dispatch/process_methods.h"

namespace ostrel {

HostReply run_process_reply(const Json&) { return not_implemented("run_process"); }
HostReply probe_port_reply(const Json&) { return not_implemented("probe_port"); }
HostReply settings_paths_reply() { return not_implemented("get_settings_paths"); }
HostReply set_home_dir_reply(const Json&) { return not_implemented("set_home_dir"); }
HostReply launch_app_reply(const Json&) { return not_implemented("launch_app"); }
HostReply select_region_reply(const Json&) { return not_implemented("select_region"); }
HostReply clipboard_stub_reply(std::string_view method, const Json&) { return not_implemented(method); }

}  // namespace ostrel
