// IPv6 text in and address text out: every platform reads and writes the
// same text, IPv4 peers of a dual-stack socket read as the dotted quad they
// always did, and text that is not an address is refused whole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/address.h"

namespace scriptsock {
namespace {

std::string text(const platform::Address& a) {
  char out[ADDRESS_TEXT_SIZE];
  std::memset(out, 'x', sizeof out);
  formatAddress(a, out);
  EXPECT_NE(std::memchr(out, '\0', sizeof out), nullptr);
  return out;
}

// Parsed and then formatted again.
std::string roundTrip(const char* in) {
  platform::Address a{};
  if (!parseIpv6Address(in, a)) return "(refused)";
  EXPECT_EQ(a.family, platform::Family::IPV6);
  return text(a);
}

TEST(AddressText, Rfc5952Forms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::1", "::1"},
      {"::", "::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::A", "2001:db8::a"},                              // lower case
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},  // no leading zeros
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},            // a lone zero group stays
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // the first of equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},                     // the longest run
      {"1::", "1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},  // "::" for one group is not shortest
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"[::1]", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},  // mapped IPv4 reads as today's dotted quad
      {"::ffff:7f00:1", "127.0.0.1"},
      {"::1.2.3.4", "::102:304"},  // only the mapped form is dotted
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      // A numeric scope must name an interface: 1 is loopback's, on Linux and under Wine.
      {"fe80::1%1", "fe80::1%1"},  // link-local keeps its scope, as a number
      {"[fe80::1%1]", "fe80::1%1"},
      {"2001:db8::1%1", "2001:db8::1"},  // a scope means nothing off the link
      {"fe80::1%0", "fe80::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.in), c.out) << c.in;
}

TEST(AddressText, MalformedTextIsRefused) {
  const char* cases[] = {
      "",
      ":",
      ":::",
      "1:2:3:4:5:6:7:8:9",  // nine groups
      "1:2:3:4:5:6:7",      // seven, and no gap
      "1::2::3",            // two gaps
      "1:2:3:4:5:6:7::8",   // a gap standing for no group
      "12345::1",           // five digits in a group
      "1:",                 // a lone colon at either end
      ":1::",
      "g::1",
      "::1 ",
      " ::1",
      "[::1",
      "::1]",
      "[]",
      "::ffff:1.2.3",           // a short dotted quad
      "::ffff:1.2.3.256",       // a part over 255
      "::ffff:01.2.3.4",        // a leading zero, which some parsers read as octal
      "1.2.3.4::1",             // a dotted quad before the end
      "1:2:3:4:5:6:7:1.2.3.4",  // the quad makes nine groups
      "fe80::1%",               // an empty scope
      "fe80::1%4294967296",     // a scope over 32 bits
      "fe80::1%-1",
      "fe80::1%no-such-interface9",  // a scope naming no interface
      "fe80::1%4294967295",          // a number naming none
      "fe80::1%2%3",
      "[fe80::1]%2",
  };
  for (const char* in : cases) {
    platform::Address a{};
    a.port = 99;
    EXPECT_FALSE(parseIpv6Address(in, a)) << in;
    EXPECT_EQ(a.family, platform::Family::IPV4) << in;  // nothing half made
    EXPECT_EQ(a.port, 99) << in;
  }
  platform::Address a{};
  EXPECT_FALSE(parseIpv6Address(nullptr, a));
}

#ifndef _WIN32
TEST(AddressText, ScopeMayNameAnInterface) {
  platform::Address a{};
  ASSERT_TRUE(parseIpv6Address("fe80::1%lo", a));
  std::uint32_t index = 0;
  ASSERT_TRUE(platform::interfaceIndex("lo", index));
  EXPECT_EQ(a.scope, index);
  EXPECT_EQ(text(a), "fe80::1%" + std::to_string(index));
}
#endif

TEST(AddressText, Ipv4ReadsAsBefore) {
  platform::Address a{{192, 168, 1, 20}, 80};
  EXPECT_EQ(text(a), "192.168.1.20");
  platform::Address longest{{255, 255, 255, 255}, 0};
  EXPECT_EQ(text(longest), "255.255.255.255");
}

TEST(AddressText, LongestTextFits) {
  platform::Address a{};
  ASSERT_TRUE(parseIpv6Address("fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff", a));
  a.scope = 4294967295;  // the largest scope, which names no interface here
  const std::string out = text(a);
  EXPECT_EQ(out, "fe80:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295");
  EXPECT_LT(out.size(), ADDRESS_TEXT_SIZE);
}

TEST(AddressText, OnlyColonsMarkIpv6Text) {
  EXPECT_TRUE(isIpv6Text("::1"));
  EXPECT_TRUE(isIpv6Text("[fe80::1%2]"));
  EXPECT_FALSE(isIpv6Text("127.0.0.1"));
  EXPECT_FALSE(isIpv6Text("localhost"));
  EXPECT_FALSE(isIpv6Text(nullptr));
}

}  // namespace
}  // namespace scriptsock
