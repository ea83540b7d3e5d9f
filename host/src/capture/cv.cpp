// The image commands and the display list. Image commands are not built yet:
// each answers "not_implemented: {method}".
#include "capture/cv.h"

#include "capture/displays.h"

namespace ostrel {

HostReply cv_dispatch(std::string_view method, const Json&) {
  if (method == "get_display_list") return get_display_list();
  return not_implemented(method);
}

}  // namespace ostrel
