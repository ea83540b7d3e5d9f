#include "desktop/input_actions.h"

#include <utility>

namespace ostrel {

void push_input_action(InputActions& list, InputAction action) { list.push_back(std::move(action)); }

}  // namespace ostrel
