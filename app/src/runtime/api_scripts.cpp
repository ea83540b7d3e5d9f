/*
 * Picks the prelude and the add-on by their position in osr_api_files.
 */
#include "runtime/api_scripts.h"

namespace ostrel {

std::string_view osr_api_prelude() { return osr_api_files()[0].text; }

std::string_view osr_api_addon() { return osr_api_files()[1].text; }

}  // namespace ostrel
