#include "desktop/wheel_remainder.h"

#include <cmath>
#include <limits>
#include <mutex>

#include "common/numbers.h"

namespace ostrel {
namespace {

struct RemainderCell {
  std::mutex mutex;
  WheelRemainder value;
};

RemainderCell& remainder_cell() {
  static auto* cell = new RemainderCell();
  return *cell;
}

}  // namespace

uint32_t repetitions(int32_t n) {
  if (n == std::numeric_limits<int32_t>::min()) return 0;
  return static_cast<uint32_t>(n < 0 ? -n : n);
}

WheelNotches wheel_pixels_to_notches(double delta_x, double delta_y) {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  WheelNotches out;
  out.previous = cell.value;
  const double ex = delta_x * 0.01 + cell.value.x;
  const double ey = delta_y * 0.01 + cell.value.y;
  out.x = saturate_to_i32(std::trunc(ex));
  out.y = saturate_to_i32(std::trunc(ey));
  cell.value = WheelRemainder{ex - out.x, ey - out.y};
  return out;
}

void restore_wheel_remainder(WheelRemainder remainder) {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  cell.value = remainder;
}

WheelRemainder current_wheel_remainder() {
  auto& cell = remainder_cell();
  std::lock_guard lock(cell.mutex);
  return cell.value;
}

}  // namespace ostrel
