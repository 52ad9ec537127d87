// Host texts to addresses: names are looked up, other texts parsed as dotted
// numbers. Parsing only: nothing here is sent anywhere, every address is a
// loopback one, and the program runs only inside the network sandbox (its
// main refuses to run elsewhere), where the one name lookup stays local.
#include <gtest/gtest.h>

#include <string>

#include "net/address.h"

namespace scriptsock {
namespace {

std::string dotted(const platform::Address& a) {
  char text[DOTTED_TEXT_SIZE];
  formatDotted(a.ip, text);
  return text;
}

TEST(ResolveAddress, Table) {
  platform::startSocketServices();
  struct Case {
    const char* host;
    const char* address;
  } cases[] = {
      {nullptr, "0.0.0.0"},
      {"127.0.0.1", "127.0.0.1"},
      {"127.1.2.3", "127.1.2.3"},
      {"127.1.2.300", "255.255.255.255"},
      {"::1", "255.255.255.255"},
      {"", "255.255.255.255"},
      {"localhost", "127.0.0.1"},
      {"my-host-1", "127.0.0.1"},  // unknown in the sandbox: falls back to loopback
  };
  for (const Case& c : cases) {
    platform::Address a = resolveAddress(c.host, 7000);
    EXPECT_EQ(dotted(a), c.address) << (c.host ? c.host : "(none)");
    EXPECT_EQ(a.port, 7000);
  }
}

TEST(ResolveAddress, GroupsAreDottedTextOnly) {
  std::uint8_t ip[4];
  parseDottedOnly("239.1.2.3", ip);
  EXPECT_EQ(ip[0], 239);
  EXPECT_EQ(ip[3], 3);
  parseDottedOnly(nullptr, ip);
  EXPECT_EQ(ip[0], 255);
}

}  // namespace
}  // namespace scriptsock
