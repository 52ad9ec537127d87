// The route-table parsers on tables of text: good ones, and malformed ones that
// must neither throw nor read past their end. The real table is never read.
#include "util/route_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace scriptsock {
namespace {

const char* const HEADER =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n";

// eth0 and wlan0 are up; anything else is down.
bool upInterfaces(const char* name) {
  return std::strcmp(name, "eth0") == 0 || std::strcmp(name, "wlan0") == 0;
}

// Records every name asked about, to show what reaches the interface check.
std::vector<std::string> asked;
bool recordAndUp(const char* name) {
  asked.emplace_back(name);
  return true;
}

struct RouteCase {
  const char* name;
  std::string body;  // the lines after the column names
  bool connected;
};

std::string route(const char* iface, const char* destination, const char* mask) {
  return std::string(iface) + "\t" + destination + "\t0102A8C0\t0003\t0\t0\t100\t" + mask + "\t0\t0\t0\n";
}

const std::vector<RouteCase>& cases() {
  static const std::vector<RouteCase> all = {
      {"default route on an interface that is up", route("eth0", "00000000", "00000000"), true},
      {"after other routes", route("eth0", "0002A8C0", "00FFFFFF") + route("wlan0", "00000000", "00000000"),
       true},
      {"the last line has no end", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000", true},
      {"CRLF line ends", "eth0 00000000 0102A8C0 0003 0 0 100 00000000 0 0 0\r\n", true},
      {"only the column names", "", false},
      {"default route on an interface that is down", route("eth1", "00000000", "00000000"), false},
      {"default route on loopback", route("lo", "00000000", "00000000"), false},
      {"no default route", route("eth0", "0002A8C0", "00FFFFFF"), false},
      {"destination 0 with a mask", route("eth0", "00000000", "000000FF"), false},
      {"truncated line", "eth0\t00000000\t0102A8C0\t0003\t0\n", false},
      {"truncated in the mask", "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t0000", false},
      {"non-hex mask", route("eth0", "00000000", "zzzzzzzz"), false},
      {"mask with a sign", route("eth0", "00000000", "-0000000"), false},
      {"huge mask", route("eth0", "00000000", "000000000000000000000000"), false},
      {"non-hex destination", route("eth0", "0000000x", "00000000"), false},
      {"name too long", route("averyveryverylongname", "00000000", "00000000"), false},
      {"name with a path", route("../eth0", "00000000", "00000000"), false},
      {"empty lines", "\n\n\t\n", false},
      {"a malformed line, then a good one", "eth0 zz\n" + route("eth0", "00000000", "00000000"), true},
  };
  return all;
}

TEST(RouteTable, FindsADefaultRouteOnlyInWellFormedLines) {
  for (const RouteCase& c : cases()) {
    std::string table = HEADER + c.body;
    // A copy exactly as long as the text, so that a read past it is seen by
    // the sanitizers.
    std::vector<char> exact(table.begin(), table.end());
    EXPECT_EQ(hasDefaultRoute(exact.data(), exact.size(), upInterfaces), c.connected) << c.name;
  }
}

TEST(RouteTable, EmptyOrHeaderlessTextHasNoRoute) {
  EXPECT_FALSE(hasDefaultRoute(nullptr, 0, upInterfaces));
  EXPECT_FALSE(hasDefaultRoute("", 0, upInterfaces));
  std::string line = route("eth0", "00000000", "00000000");
  line.pop_back();  // one line and no end: only column names, which are skipped
  EXPECT_FALSE(hasDefaultRoute(line.data(), line.size(), upInterfaces));
  std::string header(HEADER);
  EXPECT_FALSE(hasDefaultRoute(header.data(), header.size() - 1, upInterfaces));
}

// Only a default route's interface is asked about, as the plain name, and
// never the column names' line.
TEST(RouteTable, AsksOnlyAboutTheDefaultRoutesInterface) {
  asked.clear();
  std::string table = std::string(HEADER) + route("eth0", "0002A8C0", "00FFFFFF") +
                      route("lo", "00000000", "00000000") + route("enp0s31f6", "00000000", "00000000");
  EXPECT_TRUE(hasDefaultRoute(table.data(), table.size(), recordAndUp));
  EXPECT_EQ(asked, std::vector<std::string>{"enp0s31f6"});
}

// Lines of /proc/net/ipv6_route as the kernel writes them (no column names).
const char* const UNREACHABLE_FROM_LO =  // the kernel's own when there is no default
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
const char* const LOOPBACK_HOST =
    "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n";
const char* const LINK_LOCAL_NET =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";

// A ::/0 route, or another prefix, via a router on `iface` with `flags`.
std::string route6(const char* iface, const char* flags = "00000003",
                   const char* destination = "00000000000000000000000000000000", const char* length = "00") {
  return std::string(destination) + " " + length +
         " 00000000000000000000000000000000 00 fe80000000000000020c29fffe3b2c01 00000400 00000001 00000000 " +
         flags + "     " + iface + "\n";
}

TEST(RouteTable, FindsADefaultIpv6RouteOnlyInWellFormedLines) {
  const std::string local = std::string(LOOPBACK_HOST) + LINK_LOCAL_NET;
  const std::vector<RouteCase> cases = {
      {"default via a router on an interface that is up", local + route6("eth0"), true},
      {"default straight onto the link (no gateway flag)", route6("wlan0", "00000001"), true},
      {"the kernel's lines with no default", local + UNREACHABLE_FROM_LO, false},
      {"only loopback's own lines", std::string(LOOPBACK_HOST) + UNREACHABLE_FROM_LO, false},
      {"nothing at all", "", false},
      {"default on an interface that is down", route6("eth1"), false},
      {"default through lo", route6("lo"), false},
      {"an unreachable default on another interface", route6("eth0", "00200201"), false},
      {"a default that is not up", route6("eth0", "00000002"), false},
      {"::/64 is not the default", route6("eth0", "00000003", "00000000000000000000000000000000", "40"),
       false},
      {"a default prefix length with another destination",
       route6("eth0", "00000003", "20010db8000000000000000000000000"), false},
      {"the last line has no end", route6("eth0").substr(0, route6("eth0").size() - 1), true},
      {"truncated before the interface",
       "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
       "fe80000000000000020c29fffe3b2c01 00000400 00000001 00000000 00000003\n",
       false},
      {"a short destination", route6("eth0", "00000003", "0000000000000000000000000000000"), false},
      {"a non-hex destination", route6("eth0", "00000003", "0000000000000000000000000000000g"), false},
      {"a prefix length of three digits",
       route6("eth0", "00000003", "00000000000000000000000000000000", "000"), false},
      {"non-hex flags", route6("eth0", "0000000z"), false},
      {"name too long", route6("averyveryverylongname"), false},
      {"name with a path", route6("../eth0"), false},
      {"a malformed line, then a good one", "0000 00\n" + route6("eth0"), true},
  };
  for (const RouteCase& c : cases) {
    std::vector<char> exact(c.body.begin(), c.body.end());  // a read past it is seen by the sanitizers
    EXPECT_EQ(hasDefaultIpv6Route(exact.data(), exact.size(), upInterfaces), c.connected) << c.name;
  }
  EXPECT_FALSE(hasDefaultIpv6Route(nullptr, 0, upInterfaces));
}

// The first line is a route like any other: the IPv6 table has no column names.
TEST(RouteTable, Ipv6AsksOnlyAboutTheDefaultRoutesInterface) {
  asked.clear();
  std::string table = route6("wlan0") + UNREACHABLE_FROM_LO + LINK_LOCAL_NET;
  EXPECT_TRUE(hasDefaultIpv6Route(table.data(), table.size(), recordAndUp));
  EXPECT_EQ(asked, std::vector<std::string>{"wlan0"});
}

}  // namespace
}  // namespace scriptsock
