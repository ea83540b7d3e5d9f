#include "ocr/ocr.h"

namespace ostrel {

HostReply ocr_language_list_method(const Json&) { return Json::array({"en-US"}); }

}  // namespace ostrel
