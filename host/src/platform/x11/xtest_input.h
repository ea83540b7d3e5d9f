#pragma once
// X11 synthetic input through XTEST on a connection of its own: pointer
// motion, buttons, and keys given as keysyms or characters. A character the
// keyboard map lacks is typed through a spare keycode that is mapped to it
// for the moment and given back afterwards.

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/input_actions.h"
#include "common/result.h"
#include "platform/x11/connection.h"

namespace ostrel {

class X11InputLibrary {
 public:
  enum class Press { Down, Up, Click };

  // Connects to DISPLAY and checks for XTEST.
  static Result<std::unique_ptr<X11InputLibrary>> create();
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

  // Around a batch: reads the keyboard map anew when it changed; gives back
  // the spare keycodes the batch mapped (those of keys still held stay).
  // begin_batch answers false when the connection turns out to be broken.
  bool begin_batch();
  void end_batch();

 private:
  struct Place {
    uint8_t keycode = 0;
    bool shift = false;  // found at the shifted level
  };
  struct Borrowed {
    uint8_t keycode = 0;
    uint32_t keysym = 0;
    bool reusable = false;  // taken back for another character; still mapped on the server
  };

  explicit X11InputLibrary(X11Connection conn) : conn_(std::move(conn)) {}
  Status load_keymap();
  void index_keycode(uint8_t keycode);
  Result<Place> place_of(uint32_t keysym);
  Result<uint8_t> borrow_spare(uint32_t keysym);
  void map_keycode(uint8_t keycode, uint32_t keysym);
  void give_back(bool settle);
  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0);
  // Sends a press, release or click of a keycode, with Shift around it when
  // the keysym sits at the shifted level and Shift is not already held.
  void send_key(const Place& place, Press press);
  bool shift_held() const;
  // Round trip; the first error of the requests since the last sync.
  Status sync();
  void read_events();

  X11Connection conn_;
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
  std::vector<Borrowed> borrowed_;   // spare keycodes mapped for now
  std::bitset<256> held_;            // keycodes this instance pressed and has not released
  std::optional<std::string> pending_error_;
};

// The process-wide instance, created on first use; a failed creation is
// tried again by the next batch, and so is one whose connection broke.
Result<std::shared_ptr<X11InputLibrary>> with_input_library();
// Drops the instance when it is still the process-wide one.
void forget_input_library(const std::shared_ptr<X11InputLibrary>& library);

// Held for a whole X11 batch, pauses included.
std::mutex& input_mutex();

// The X11 branch of run_input_actions.
Status run_x11_input_actions(const InputActions& actions);

}  // namespace ostrel
