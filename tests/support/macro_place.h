#pragma once
// A failed run's message begins with the place in the macro the error came
// from ("line 3, column 9: "). Tests of what the message says leave it out;
// the place itself is tested where it is made.

#include <regex>
#include <string>

#include "shared/state_types.h"

namespace ostrel::test {

inline std::string without_macro_place(const std::string& message) {
  static const std::regex kPlace(R"(^line \d+(, column \d+)?: )");
  return std::regex_replace(message, kPlace, "", std::regex_constants::format_first_only);
}

inline RunOutcome without_macro_place(RunOutcome outcome) {
  outcome.message = without_macro_place(outcome.message);
  return outcome;
}

}  // namespace ostrel::test
