#pragma once
// A value behind a mutex of its own.

#include <mutex>
#include <utility>

namespace ostrel {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value, locked for as long as the handle lives.
  class Locked {
   public:
    Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mutex_, value_); }

  T copy() const {
    std::lock_guard guard(mutex_);
    return value_;
  }

  void replace(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace ostrel
