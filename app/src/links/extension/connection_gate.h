#pragma once
// How many connections the extension endpoint holds at once, and the log
// lines of those it turns away. Each connection holds a thread and six
// descriptors (its socket; the WebSocket library's epoll, timerfd and
// eventfd; the eventfds that wake it for new log entries and for the
// program's end). Unbounded, a flood of connections from any local process
// used up the descriptor table, and the library's throw for the next one
// ended the program.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/wait_clock.h"

namespace ostrel {

struct SharedState;

// A browser's extension keeps a few connections (its background worker, a
// side panel per window), several browsers a dozen or two. At these bounds
// the endpoint holds at most 48 * 6 = 288 descriptors: well below the usual
// soft limit of 1,024, which is all there is where it cannot be raised.
inline constexpr size_t kMaxConnectionsAwaitingHello = 16;
inline constexpr size_t kMaxAdmittedConnections = 32;

// A cause of refusal is logged when it first turns a connection away; later
// refusals for that cause within this time are counted, and their number
// logged once it has passed, so that a flood writes two lines, not one each.
inline constexpr std::chrono::seconds kRefusalLogInterval{60};

enum class RefusalCause {
  another_user,  // the peer's socket belongs to another account
  peer_unknown,  // whose it is could not be told
  too_many,      // the connections awaiting a hello or the admitted ones are at their bound
  no_thread,     // its thread could not be started
  no_setup,      // the descriptors it needs could not be had
};

// Shared by the listener and its connection threads.
class ConnectionGate {
 public:
  ConnectionGate(SharedState& state, WaitClock& clock, size_t awaiting_hello_limit, size_t admitted_limit);
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  // A place for a new connection until its hello: false, the refusal logged,
  // when the connections awaiting a hello or the admitted ones are at their
  // bound. A ConnectionSlot takes the place over.
  bool enter();
  // Gives back a place entered whose connection never got a slot.
  void leave_unused();

  // Logs that a connection was turned away for `cause` (with `detail`, the
  // system's words, where the cause has them), or counts it: see
  // kRefusalLogInterval.
  void refuse(RefusalCause cause, std::string_view detail = {});
  // Logs the number of refusals counted for each cause whose time has passed.
  // The listener calls it on each of its turns.
  void log_counted_refusals();

 private:
  friend class ConnectionSlot;
  bool admit();
  void leave(bool admitted);
  // Under mutex_.
  void log_counted(RefusalCause cause, WaitClock::time_point now);

  struct CauseLog {
    std::optional<WaitClock::time_point> logged_at;
    uint64_t counted = 0;
  };

  SharedState& state_;
  WaitClock& clock_;
  const size_t awaiting_hello_limit_;
  const size_t admitted_limit_;
  std::mutex mutex_;
  size_t awaiting_hello_ = 0;
  size_t admitted_ = 0;
  std::array<CauseLog, 5> causes_{};
};

// The place of one connection, from its thread's start to its end.
class ConnectionSlot {
 public:
  // Takes over a place that gate.enter() gave.
  explicit ConnectionSlot(ConnectionGate& gate) : gate_(gate) {}
  ~ConnectionSlot() { gate_.leave(admitted_); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The hello is admitted: the connection counts among the admitted ones.
  // False, the refusal logged, when they are at their bound.
  bool admit() {
    if (!admitted_) admitted_ = gate_.admit();
    return admitted_;
  }

 private:
  ConnectionGate& gate_;
  bool admitted_ = false;
};

}  // namespace ostrel
