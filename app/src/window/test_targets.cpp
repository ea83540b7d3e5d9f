#include "window/test_targets.h"

namespace ostrel {

std::vector<TestTarget> fresh_test_targets() {
  return {TestTarget{48.0f, {}}, TestTarget{32.0f, {}}, TestTarget{24.0f, {}}, TestTarget{16.0f, {}},
          TestTarget{12.0f, {}}};
}

void test_targets_panel(FrameContext&, std::vector<TestTarget>&, std::string&, bool&, ImU32, ImU32, ImU32) {
  // Not built yet: the strip is an empty band.
}

void publish_test_targets(AppWindow&) {
  // Not built yet.
}

}  // namespace ostrel
