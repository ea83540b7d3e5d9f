#include "links/extension/connection_gate.h"

#include "shared/shared_state.h"

namespace ostrel {
namespace {

// What the count of a cause's later refusals is logged as.
constexpr std::array<std::string_view, 5> kCauseNames = {
    "another user's process", "user unknown", "too many connections", "no thread", "no descriptors",
};

size_t index_of(RefusalCause cause) { return static_cast<size_t>(cause); }

}  // namespace

ConnectionGate::ConnectionGate(SharedState& state, WaitClock& clock, size_t awaiting_hello_limit,
                               size_t admitted_limit)
    : state_(state), clock_(clock), awaiting_hello_limit_(awaiting_hello_limit), admitted_limit_(admitted_limit) {}

bool ConnectionGate::enter() {
  {
    std::lock_guard lock(mutex_);
    if (awaiting_hello_ < awaiting_hello_limit_ && admitted_ < admitted_limit_) {
      ++awaiting_hello_;
      return true;
    }
  }
  refuse(RefusalCause::too_many);
  return false;
}

void ConnectionGate::leave_unused() { leave(false); }

bool ConnectionGate::admit() {
  {
    std::lock_guard lock(mutex_);
    if (admitted_ < admitted_limit_) {
      --awaiting_hello_;
      ++admitted_;
      return true;
    }
  }
  refuse(RefusalCause::too_many);
  return false;
}

void ConnectionGate::leave(bool admitted) {
  std::lock_guard lock(mutex_);
  --(admitted ? admitted_ : awaiting_hello_);
}

void ConnectionGate::refuse(RefusalCause cause, std::string_view detail) {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  log_counted(cause, now);
  CauseLog& log = causes_[index_of(cause)];
  if (log.logged_at) {
    ++log.counted;
    return;
  }
  std::string text = "extension connection refused: ";
  switch (cause) {
    case RefusalCause::another_user:
      text += "it comes from another user's process";
      break;
    case RefusalCause::peer_unknown:
      text += "cannot tell which user it comes from: ";
      text += detail;
      break;
    case RefusalCause::too_many:
      text += "too many connections (" + std::to_string(awaiting_hello_) + " awaiting a hello, " +
              std::to_string(admitted_) + " admitted)";
      break;
    case RefusalCause::no_thread:
      text += "cannot start its thread: ";
      text += detail;
      break;
    case RefusalCause::no_setup:
      text += detail;
      break;
  }
  append_log(state_, "warn", text);
  log.logged_at = now;
}

void ConnectionGate::log_counted_refusals() {
  std::lock_guard lock(mutex_);
  const auto now = clock_.now();
  for (size_t i = 0; i < causes_.size(); ++i) log_counted(static_cast<RefusalCause>(i), now);
}

void ConnectionGate::log_counted(RefusalCause cause, WaitClock::time_point now) {
  CauseLog& log = causes_[index_of(cause)];
  if (!log.logged_at || now - *log.logged_at < kRefusalLogInterval) return;
  if (log.counted > 0) {
    append_log(state_, "warn",
               "extension connections refused since the last such line: " + std::to_string(log.counted) + " (" +
                   std::string(kCauseNames[index_of(cause)]) + ")");
  }
  log = CauseLog{};
}

}  // namespace ostrel
