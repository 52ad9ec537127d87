// Host texts to addresses: names are looked up, other texts parsed as dotted
// numbers, and text that is neither is refused rather than taken for the
// broadcast address. Parsing only: nothing here is sent anywhere, every
// address is a loopback one, and the program runs only inside the network
// sandbox (its main refuses to run elsewhere), where the one name lookup
// stays local.
#include <gtest/gtest.h>

#include <string>

#include "net/address.h"

namespace scriptsock {
namespace {

std::string dotted(const std::uint8_t ip[4]) {
  char text[DOTTED_TEXT_SIZE];
  formatDotted(ip, text);
  return text;
}

TEST(ResolveAddress, Table) {
  platform::startSocketServices();
  struct Case {
    const char* host;
    Resolved resolved;
    const char* address;  // checked unless the text is refused
  } cases[] = {
      {nullptr, Resolved::ADDRESS, "0.0.0.0"},
      {"127.0.0.1", Resolved::ADDRESS, "127.0.0.1"},
      {"127.1.2.3", Resolved::ADDRESS, "127.1.2.3"},
      {"1.2.3", Resolved::ADDRESS, "1.2.0.3"},  // the parser's short forms keep their meaning
      {"127.1", Resolved::ADDRESS, "127.0.0.1"},
      {"255.255.255.255", Resolved::ADDRESS, "255.255.255.255"},  // broadcast only when spelt out
      {"127.1.2.300", Resolved::BAD_ADDRESS, nullptr},
      {"999.1.1.1", Resolved::BAD_ADDRESS, nullptr},
      {"127.0.0.1:80", Resolved::BAD_ADDRESS, nullptr},
      {" 127.0.0.1", Resolved::BAD_ADDRESS, nullptr},
      {"::1", Resolved::ADDRESS, "::1"},  // a colon makes IPv6 text
      {"[::1]", Resolved::ADDRESS, "::1"},
      {"1::2::3", Resolved::BAD_ADDRESS, nullptr},
      {"fe80::1%no-such-interface9", Resolved::BAD_ADDRESS, nullptr},
      {"", Resolved::BAD_ADDRESS, nullptr},
      {"-1", Resolved::BAD_ADDRESS, nullptr},
      {"localhost", Resolved::ADDRESS, "127.0.0.1"},
      {"my-host-1", Resolved::NAME_NOT_FOUND,
       "127.0.0.1"},  // unknown in the sandbox: loopback for who wants it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host ? c.host : "(none)");
    platform::Address a{};
    EXPECT_EQ(resolveAddress(c.host, 7000, a), c.resolved);
    EXPECT_EQ(a.port, 7000);
    if (c.address != nullptr) {
      char text[ADDRESS_TEXT_SIZE];
      formatAddress(a, text);
      EXPECT_STREQ(text, c.address);
    }
  }
}

TEST(ResolveAddress, GroupsAreDottedTextOnly) {
  struct Case {
    const char* text;
    bool parsed;
  } cases[] = {{"239.1.2.3", true},
               {"239.1.2.300", false},
               {"group.example", false},
               {"ff02::1", false},  // an IPv6 group is none of an IPv4 socket's
               {nullptr, false}};
  for (const Case& c : cases) {
    std::uint8_t ip[4] = {};
    EXPECT_EQ(parseDottedAddress(c.text, ip), c.parsed) << (c.text ? c.text : "(none)");
  }
  std::uint8_t ip[4];
  ASSERT_TRUE(parseDottedAddress("239.1.2.3", ip));
  EXPECT_EQ(dotted(ip), "239.1.2.3");
}

}  // namespace
}  // namespace scriptsock
