/*
 * Answers every visual chart request with an error, whatever its arguments.
 */
#include "links/extension/visual_chart_action.h"

namespace ostrel {

Result<Json> visual_chart_action(SharedState&, uint64_t, const Json&) {
  return Error{"The desktop chart is not ready. This version of the desktop app does not show the chart."};
}

}  // namespace ostrel
