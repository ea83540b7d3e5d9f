// Threads carry the name they were started with, as the system shows it.
#include "common/named_thread.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel {
namespace {

std::string own_thread_name() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(NamedThread, DetachedAndJoinableThreadsCarryTheirNameCutTo15Bytes) {
  struct Case {
    std::string name;
    std::string shown;
  } cases[] = {
      {"exit-signals", "exit-signals"},
      {"keymap-restore", "keymap-restore"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto detached = std::make_shared<std::promise<std::string>>();
    std::future<std::string> detached_name = detached->get_future();
    ASSERT_TRUE(start_named_thread(c.name, [detached] { detached->set_value(own_thread_name()); }));
    EXPECT_EQ(detached_name.get(), c.shown);

    std::string joinable_name;
    std::thread joinable = start_joinable_thread(c.name, [&] { joinable_name = own_thread_name(); });
    joinable.join();
    EXPECT_EQ(joinable_name, c.shown);
  }
}

TEST(NamedThread, AThreadWithoutANameIsNotStarted) {
  bool ran = false;
  const Status started = start_named_thread("", [&ran] { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "a thread needs a name");
  EXPECT_FALSE(ran);
  EXPECT_THROW(start_joinable_thread("", [&ran] { ran = true; }), std::invalid_argument);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ostrel
