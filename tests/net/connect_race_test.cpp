// The order addresses are raced in: the first address's family leads, then
// the families take turns until one runs out, each keeping its own order.
#include <gtest/gtest.h>

#include <string>

#include "net/connect_race.h"

namespace scriptsock {
namespace {

// "4a 6b 4c": families and labels, the label kept in the address's first byte.
std::string describe(const platform::Address* addresses, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += addresses[i].family == platform::Family::IPV6 ? '6' : '4';
    text += static_cast<char>(addresses[i].ip[0]);
  }
  return text;
}

std::size_t parse(const std::string& text, platform::Address* addresses) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + 1 < text.size(); at += 3) {
    platform::Address& a = addresses[count++];
    a = platform::Address{};
    a.family = text[at] == '6' ? platform::Family::IPV6 : platform::Family::IPV4;
    a.ip[0] = static_cast<std::uint8_t>(text[at + 1]);
  }
  return count;
}

TEST(OrderForRacing, Table) {
  struct Case {
    const char* given;
    const char* raced;
  } cases[] = {
      {"", ""},
      {"4a", "4a"},
      {"6a", "6a"},
      {"4a 4b 4c", "4a 4b 4c"},  // one family: as given
      {"6a 4b", "6a 4b"},
      {"4a 6b", "4a 6b"},
      {"6a 6b 6c 4d 4e", "6a 4d 6b 4e 6c"},
      {"4a 4b 6c 6d", "4a 6c 4b 6d"},  // IPv4 first when the lookup put it first
      {"6a 6b 4c", "6a 4c 6b"},
      {"6a 4b 4c 4d", "6a 4b 4c 4d"},  // the rest of one family once the other is used up
      {"4a 6b 6c 4d 6e", "4a 6b 4d 6c 6e"},
      {"6a 6b 6c 6d 6e 6f 6g 6h 4i 4j 4k 4l 4m 4n 4o 4p",
       "6a 4i 6b 4j 6c 4k 6d 4l 6e 4m 6f 4n 6g 4o 6h 4p"},  // a full list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    platform::Address addresses[platform::MOST_CONNECTS];
    const std::size_t count = parse(c.given, addresses);
    orderForRacing(addresses, count);
    EXPECT_EQ(describe(addresses, count), c.raced);
  }
}

}  // namespace
}  // namespace scriptsock
