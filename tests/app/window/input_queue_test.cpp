// How queued input is cut into frames: one change per key or button per
// frame, in the order it came, and never in an order the toolkit would undo.
#include "window/input_queue.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

using E = InputEvent;

// A frame's events as text: "A+" key A down, "A-" up, "'a'" a character,
// "b0+"/"b0-" a button at its position, "w" the wheel, "p" the pointer, "f-"
// focus lost.
std::string describe(const std::vector<InputEvent>& frame) {
  std::string text;
  for (const InputEvent& e : frame) {
    if (!text.empty()) text += ' ';
    switch (e.kind) {
      case E::Kind::Key:
        text += e.code == GLFW_KEY_LEFT_CONTROL ? std::string("Ctrl") : std::string(1, static_cast<char>(e.code));
        text += e.down ? "+" : "-";
        break;
      case E::Kind::Char: text += "'" + std::string(1, static_cast<char>(e.code)) + "'"; break;
      case E::Kind::Button:
        text += "b" + std::to_string(e.code) + (e.down ? "+" : "-") + "@" + std::to_string(static_cast<int>(e.x));
        break;
      case E::Kind::Scroll: text += "w@" + std::to_string(static_cast<int>(e.x)); break;
      case E::Kind::Pointer: text += "p@" + std::to_string(static_cast<int>(e.x)); break;
      case E::Kind::Focus: text += e.down ? "f+" : "f-"; break;
    }
  }
  return text;
}

std::vector<std::string> frames_of(const std::vector<InputEvent>& events) {
  InputQueue queue;
  for (const InputEvent& e : events) queue.push(e);
  std::vector<std::string> frames;
  while (!queue.empty()) frames.push_back(describe(queue.take_frame()));
  return frames;
}

E key(int code, bool down) { return E::key(code, down); }
E press(char c) { return E::key(c, true); }
E release(char c) { return E::key(c, false); }
E ch(char c) { return E::character(static_cast<unsigned>(c)); }

TEST(InputQueue, OneChangePerKeyOrButtonPerFrameInOrder) {
  const int kCtrl = GLFW_KEY_LEFT_CONTROL;
  const char kBackspace = 'B';  // stands for any key without a character
  struct Case {
    const char* what;
    std::vector<InputEvent> events;
    std::vector<std::string> frames;
  } cases[] = {
      {"presses of one key, each released before the next frame",
       {press(kBackspace), release(kBackspace), press(kBackspace), release(kBackspace)},
       {"B+", "B-", "B+", "B-"}},
      {"a key with its character, then the next key",
       {press('A'), ch('a'), release('A'), press('B'), ch('b'), release('B')},
       {"A+ 'a'", "A- B+ 'b'", "B-"}},
      // The toolkit handles a frame's characters before its keys.
      {"a character after another key's press waits", {press(kBackspace), press('X'), ch('x')}, {"B+", "X+ 'x'"}},
      {"Ctrl+A: the modifier comes with the key it changes, never after it",
       {key(kCtrl, true), press('A'), release('A'), key(kCtrl, false), press('A')},
       {"Ctrl+ A+", "A- Ctrl-", "A+"}},
      {"a modifier after a press waits for the next frame", {press('A'), key(kCtrl, true)}, {"A+", "Ctrl+"}},
      {"quick clicks at two places: each press and release where it happened",
       {E::pointer(10, 0), E::button(0, true, 10, 0), E::button(0, false, 10, 0), E::pointer(50, 0),
        E::button(0, true, 50, 0), E::button(0, false, 50, 0)},
       {"p@10 b0+@10", "b0-@10", "p@50 b0+@50", "b0-@50"}},
      {"the pointer moving on after a click waits for its release frame",
       {E::button(0, true, 10, 0), E::pointer(20, 0), E::button(0, false, 20, 0)},
       {"b0+@10", "p@20 b0-@20"}},
      {"a click and typing are never in one frame",
       {E::button(0, true, 5, 0), E::button(0, false, 5, 0), press('A'), ch('a'), E::button(0, true, 5, 0)},
       {"b0+@5", "b0-@5", "A+ 'a'", "b0+@5"}},
      {"wheel turns add up where the pointer stays",
       {E::scroll(0, 1, 7, 0), E::scroll(0, 1, 7, 0), E::scroll(0, 1, 9, 0)},
       {"w@7 w@7", "w@9"}},
      {"a release of a key that is up, and repeats, change nothing",
       {release('A'), press('A'), press('A'), release('A')},
       {"A+", "A-"}},
      {"a lost focus stands alone and releases what is down",
       {press('A'), E::focus(false), release('A'), press('B')},
       {"A+", "f-", "B+"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames_of(c.events), c.frames) << c.what;
}

// Text typed or pasted faster than frames are drawn: the queue's storage
// gives back its blocks as it empties, while the frame is still being cut.
TEST(InputQueue, ALongRunOfTextIsOneFrameInOrder) {
  std::vector<InputEvent> events;
  std::string text;
  for (int i = 0; i < 300; ++i) {
    text += static_cast<char>('a' + i % 26);
    events.push_back(ch(text.back()));
  }
  std::string frame;
  for (char c : text) frame += (frame.empty() ? "'" : " '") + std::string(1, c) + "'";
  EXPECT_EQ(frames_of(events), std::vector<std::string>{frame});
}

TEST(InputQueue, StateFollowsWhatWasHandedOut) {
  InputQueue queue;
  for (const InputEvent& e : {key(GLFW_KEY_LEFT_CONTROL, true), press('A'), release('A'), E::button(1, true, 3, 4)}) {
    queue.push(e);
  }
  queue.take_frame();
  EXPECT_TRUE(queue.ctrl());
  EXPECT_TRUE(queue.key_down('A'));
  EXPECT_FALSE(queue.button_down(1));
  EXPECT_FALSE(queue.pointer());
  queue.take_frame();
  EXPECT_FALSE(queue.key_down('A'));
  EXPECT_TRUE(queue.button_down(1));
  EXPECT_EQ(queue.pointer(), std::make_pair(3.0f, 4.0f));
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(queue.take_frame().empty());
}

}  // namespace
}  // namespace ostrel
