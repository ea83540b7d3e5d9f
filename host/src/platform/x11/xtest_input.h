#pragma once
// X11 synthetic input through XTEST on a connection of its own: pointer
// motion, buttons, and keys given as keysyms or characters. A character the
// keyboard map lacks is typed through a spare keycode mapped to it. Clients
// read a changed map only when they get to the key event, which can be long
// after it was sent, so a borrowed keycode keeps its character until typing
// has left it alone for a while, and is then given back.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "desktop/input_actions.h"
#include "common/result.h"
#include "common/wait_clock.h"
#include "platform/x11/connection.h"

namespace ostrel {

// 256 flags that another thread may read or take while their owner changes them.
class SharedFlags {
 public:
  bool test(size_t i) const { return (words_[i / 64].load() & bit(i)) != 0; }
  void set(size_t i) { words_[i / 64].fetch_or(bit(i)); }
  void reset(size_t i) { words_[i / 64].fetch_and(~bit(i)); }
  std::bitset<256> get() const;
  // Clears them all; answers what they were.
  std::bitset<256> take();

 private:
  static uint64_t bit(size_t i) { return uint64_t{1} << (i % 64); }
  std::array<std::atomic<uint64_t>, 4> words_{};
};

class X11InputLibrary {
 public:
  enum class Press { Down, Up, Click };

  // How long a borrowed keycode keeps its character after its last key
  // before it is given back or mapped to another one.
  static constexpr std::chrono::milliseconds kKeymapSettle{1000};
  // How long the keyboard map stays unchanged after a key. A client reads the
  // map when its first key comes and only then asks to hear of changes; a
  // change made in between would pass it by.
  static constexpr std::chrono::milliseconds kQuietBeforeMapping{150};

  // How many characters typing sends between round trips: with Shift, four
  // requests of 36 bytes each, well within what a socket holds.
  static constexpr size_t kKeysPerRoundTrip = 64;

  // How long the connection and the check for XTEST may wait on the server.
  static constexpr std::chrono::milliseconds kConnectLimit{15000};

  // Connects to DISPLAY and checks for XTEST, within `limit`: a server that
  // takes the connection and answers nothing (stopped or hung) gets that
  // long, and `stop` ends the wait at once with the stop error. The clock
  // ages borrowed keycodes.
  static Result<std::unique_ptr<X11InputLibrary>> create(WaitClock& clock = steady_wait_clock(),
                                                         std::stop_token stop = {},
                                                         std::chrono::milliseconds limit = kConnectLimit);

  // The clock that ages borrowed keycodes and times the batch's pauses.
  WaitClock& clock() const { return clock_; }
  // The connection has broken (the server went away).
  bool broken() const;

  // Each operation waits until the server has handled its requests and
  // answers the first error among them.
  Status move_pointer(int32_t x, int32_t y);
  Result<std::pair<int32_t, int32_t>> pointer_position();
  Status button(uint8_t button, Press press);
  // Clicks a button `count` times.
  Status click_button(uint8_t button, uint32_t count);
  Status key_keysym(uint32_t keysym, Press press);
  Status key_char(uint32_t c, Press press);
  Status type_text(std::string_view utf8);

  // Around a batch: reads the keyboard map anew when it changed.
  // begin_batch answers false when the connection turns out to be broken.
  // Once `stop` is requested, the batch's waits (for a quiet moment before a
  // keyboard-map change, for a keycode to settle, its pauses) and its typing
  // end with the stop error.
  bool begin_batch(std::stop_token stop = {});
  void end_batch();
  // The batch's stop, and whether it was requested.
  const std::stop_token& stop_token() const { return stop_; }
  bool stop_requested() const { return stop_.stop_requested(); }
  // A pause of the batch on its clock; the stop error when its stop comes first.
  Status pause(WaitClock::duration d);
  // After a batch that its stop cut short: lets go of the keys and buttons
  // that the batch pressed and did not release.
  void release_batch_presses();
  // Maps the keysyms of a batch that the keyboard map lacks before any of
  // its keys goes out, as far as spare keycodes last: a client that reads
  // the map on its first key then finds them all.
  void prepare_keysyms(const std::vector<uint32_t>& keysyms);

  // Gives back the borrowed keycodes that have been left alone for
  // kKeymapSettle (those of keys still held stay). Answers when the next
  // ones are due, if any.
  std::optional<WaitClock::time_point> give_back_idle();
  // Before the end: waits until every borrowed keycode has been left alone
  // for kKeymapSettle, then gives them all back (except those of held keys).
  void give_back_all();
  // When the next borrowed keycode is due to be given back, if any.
  std::optional<WaitClock::time_point> next_give_back() const;

  // For a process about to end, from any thread, without the input mutex
  // (the batch holding it may wait on a server that stopped answering):
  // sends the release of every key and button held, and answers whether
  // input went out that the server has not answered yet, these releases
  // included. A server reads nothing more of a client that has gone, so
  // that input reaches it only while the connection stays open.
  bool release_everything_held();
  // The connection's socket.
  int socket_fd() const;

 private:
  struct Place {
    uint8_t keycode = 0;
    bool shift = false;  // found at the shifted level
  };
  struct Borrowed {
    uint8_t keycode = 0;
    uint32_t keysym = 0;
    WaitClock::time_point last_used;  // when the server last had a key event or a mapping of it
    bool touched = false;             // used since the last round trip; last_used follows at the next
  };

  X11InputLibrary(X11Connection conn, WaitClock& clock) : conn_(std::move(conn)), clock_(clock) {}
  Status load_keymap();
  void index_keycode(uint8_t keycode);
  Result<Place> place_of(uint32_t keysym);
  Result<uint8_t> borrow_spare(uint32_t keysym);
  void map_keycode(uint8_t keycode, uint32_t keysym);
  void touch(uint8_t keycode);
  // Waits until kQuietBeforeMapping has passed since the last key.
  Status await_quiet_keys();
  Status pause_until(WaitClock::time_point due);
  // Gives back the borrowed keycodes, not held, whose last use is at or before `until`.
  void give_back_used_before(WaitClock::time_point until);
  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  // Sends a press, release or click of a keycode, with Shift around it when
  // the keysym sits at the shifted level and Shift is not already held.
  void send_key(const Place& place, Press press);
  bool shift_held() const;
  // Round trip; the first error of the requests since the last sync.
  Status sync();
  void read_events();

  X11Connection conn_;
  WaitClock& clock_;
  bool keymap_stale_ = true;
  bool mapping_notified_ = false;  // a MappingNotify came since the map was read
  uint8_t min_keycode_ = 8;
  uint8_t max_keycode_ = 255;
  int per_keycode_ = 0;
  std::vector<uint32_t> keymap_;  // per_keycode_ keysyms per keycode from min_keycode_
  std::unordered_map<uint32_t, Place> index_;
  std::bitset<256> modifier_keys_;
  std::vector<uint8_t> shift_keys_;
  std::vector<uint8_t> spare_;       // empty keycodes free to borrow
  std::vector<Borrowed> borrowed_;   // spare keycodes mapped to a character for now
  SharedFlags held_;                 // keycodes this instance pressed and has not released
  SharedFlags buttons_held_;         // buttons this instance pressed and has not released
  std::bitset<256> batch_keys_;      // keycodes pressed during the current batch
  std::bitset<256> batch_buttons_;   // buttons pressed during the current batch
  std::stop_token stop_;             // the current batch's stop
  bool keys_unsynced_ = false;       // keys sent since the last round trip
  std::atomic<bool> unsynced_ = false;  // any input sent since the last round trip
  std::optional<WaitClock::time_point> last_key_;  // the round trip after the last key
  std::optional<std::string> pending_error_;
};

// The process-wide instance, created on first use; a failed creation is
// tried again by the next batch, and so is one whose connection broke. One
// batch creates it at a time; `stop` ends that creation, or the wait for
// another batch's, with the stop error. Whoever asks for the instance
// without creating it (the end's give-back) never waits for a creation.
Result<std::shared_ptr<X11InputLibrary>> with_input_library(std::stop_token stop = {});
// Drops the instance when it is still the process-wide one.
void forget_input_library(const std::shared_ptr<X11InputLibrary>& library);

// give_back_all of the process-wide instance, for a process about to end, on
// a thread of its own that is waited for at most `limit`: a batch still
// running keeps its keycodes, and a server that stopped answering holds the
// thread, not the caller.
void give_back_lent_keycodes_within(std::chrono::milliseconds limit);

// For a process about to end: lets go of every key and button that input
// through X11 holds, and when the server has not answered all the input sent
// (these releases included), hands the connection's socket to `keep_open`,
// which keeps the connection open past this process's end until the server
// has read and carried out all of it: a server that stopped answering then
// lets go once it answers again. Answers `keep_open`'s error. Waits at most
// `limit`, then leaves the rest to run on its own and answers success.
// Nothing to do when no input went through X11.
Status release_x11_input_past_exit(const std::function<Status(int connection)>& keep_open,
                                   std::chrono::milliseconds limit);

// Held for a whole X11 batch, pauses included.
std::timed_mutex& input_mutex();

// The X11 branch of run_input_actions. A stop ends the steps, and any wait
// among them, with the stop error; what the steps pressed is let go of.
Status run_x11_input_actions(const InputActions& actions, std::stop_token stop = {});

}  // namespace ostrel
