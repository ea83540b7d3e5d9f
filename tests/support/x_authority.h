#pragma once
// Authority files of MIT-MAGIC-COOKIE-1 entries, as xauth writes them, for
// servers started with -auth and for clients pointed at them by XAUTHORITY.

#include <X11/Xauth.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

// One entry per (display number, 16-byte cookie), for this machine as
// libxcb looks a cookie up (its name and the number); a number below 0
// stands for every display of every machine.
inline void write_x_cookies(const std::filesystem::path& file,
                            const std::vector<std::pair<int, std::string>>& cookies) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  FILE* out = std::fopen(file.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  for (const auto& [number, cookie] : cookies) {
    const bool every = number < 0;
    std::string address = every ? "" : host;
    std::string display = every ? "" : std::to_string(number);
    std::string name = "MIT-MAGIC-COOKIE-1";
    std::string data = cookie;
    Xauth entry{};
    entry.family = every ? FamilyWild : FamilyLocal;
    entry.address_length = static_cast<unsigned short>(address.size());
    entry.address = address.data();
    entry.number_length = static_cast<unsigned short>(display.size());
    entry.number = display.data();
    entry.name_length = static_cast<unsigned short>(name.size());
    entry.name = name.data();
    entry.data_length = static_cast<unsigned short>(data.size());
    entry.data = data.data();
    EXPECT_EQ(XauWriteAuth(out, &entry), 1);
  }
  std::fclose(out);
}

}  // namespace ostrel::test
