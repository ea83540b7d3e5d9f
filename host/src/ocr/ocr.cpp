#include "ocr/ocr.h"

#include "ocr/ocr_image.h"
#include "ocr/ocr_models.h"
#include "ocr/text_wait.h"

namespace ostrel {

HostReply ocr_dispatch(std::string_view method, const Json& params) {
  if (method == "ocr_image") return run_ocr_image(params);
  if (method == "wait_for_text") return run_wait_for_text(params);
  if (method == "ocr_language_list") return Json::array({"en-US"});
  if (method == "ocr_install_models") return ocr_install_models(params);
  return unknown_method(method);
}

}  // namespace ostrel
