#include "backend/input_backend.h"
#include "input/tclick_methods.h"
#include "input/text_tokens.h"

namespace ostrel {

HostReply send_text_method(const Json& params) {
  const Json* text = json_member(params, "text");
  if (text == nullptr || !text->is_string()) return Error{"bad_params: missing 'text'"};
  auto segments = parse_key_segments(text->get_ref<const std::string&>());
  if (!segments) return Error{segments.error()};
  InputActions actions = key_segment_actions(*segments);
  // Only a real JSON bool switches to holding; anything else taps.
  if (const Json* hold = json_member(params, "hold"); hold != nullptr && hold->is_boolean()) {
    apply_hold(actions, hold->get<bool>());
  }
  if (auto s = run_input_actions(actions); !s) return Error{s.error()};
  return Json(true);
}

}  // namespace ostrel
