#include "common/number_params.h"

namespace ostrel {

std::optional<uint64_t> non_negative_integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

std::optional<int64_t> whole_non_negative(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  if (v == nullptr) return std::nullopt;
  auto n = json_to_whole_i64(*v);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

std::optional<uint64_t> whole_count(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  auto n = json_to_whole_i64(*v);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

}  // namespace ostrel
