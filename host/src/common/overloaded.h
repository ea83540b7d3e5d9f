#pragma once
// One visitor out of several lambdas, for std::visit.

namespace ostrel {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace ostrel
