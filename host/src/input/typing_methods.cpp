#include "input/typing_methods.h"

#include "backend/input_backend.h"
#include "input/text_tokens.h"

namespace ostrel {

Status send_text(std::string_view text, std::optional<bool> hold, std::stop_token stop) {
  auto segments = parse_key_segments(text);
  if (!segments) return segments.error();
  InputActions actions = key_segment_actions(*segments);
  if (hold) apply_hold(actions, *hold);
  return run_input_actions(actions, std::move(stop));
}

HostReply send_text_method(const Json& params, std::stop_token stop) {
  const Json* text = json_member(params, "text");
  if (text == nullptr || !text->is_string()) return Error::bad_params("missing 'text'");
  // Only a real JSON bool switches to holding; anything else taps.
  std::optional<bool> hold;
  if (const Json* h = json_member(params, "hold"); h != nullptr && h->is_boolean()) hold = h->get<bool>();
  OSTREL_TRY(send_text(text->get_ref<const std::string&>(), hold, std::move(stop)));
  return Json(true);
}

}  // namespace ostrel
