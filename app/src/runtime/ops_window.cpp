#include "runtime/ops_window.h"

#include <string>

#include "dispatch/host_dispatch.h"

namespace ostrel {

Result<Json> op_app_version(BridgeContext&, const Json&) { return Json(std::string(kHostVersion)); }

}  // namespace ostrel
