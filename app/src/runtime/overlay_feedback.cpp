/*
 * Both overlay requests are accepted and dropped without any effect.
 */
#include "runtime/overlay_feedback.h"

namespace ostrel {

void overlay_hide_all() {}

void overlay_show_corner_marker(std::string_view) {}

}  // namespace ostrel
