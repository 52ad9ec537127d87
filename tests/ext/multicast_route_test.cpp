// Why a multicast join failed: a machine with no route for multicast says
// so, and a group that is no group is not blamed on the route. The test
// multicast_route_missing runs this program again with the route taken away
// (and SCRIPTSOCK_NO_MULTICAST_ROUTE=1 set); plain runs have the sandbox's route.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

using MulticastReasonTest = ExtensionTest;

bool routeTakenAway() {
  const char* missing = std::getenv("SCRIPTSOCK_NO_MULTICAST_ROUTE");
  return missing != nullptr && std::strcmp(missing, "1") == 0;
}

TEST_F(MulticastReasonTest, AJoinWithoutARouteSaysSo) {
  struct Case {
    double flags;
    const char* group;
  };
  const Case cases[] = {
      {SF_UDP + SF_MULTICAST, "239.255.77.1"},
      {SF_UDP + SF_MULTICAST + SF_THREADED, "239.255.77.1"},
      {SF_UDP + SF_MULTICAST + SF_BLOCKING, "224.0.0.251"},
      {SF_UDP + SF_MULTICAST, "239.255.255.255"},  // the last group there is
      {SF_UDP + SF_MULTICAST + SF_IPV6, "ff05::5c:7"},
      {SF_UDP + SF_MULTICAST + SF_IPV6 + SF_THREADED, "ff02::5c:7"},
  };
  const bool missing = routeTakenAway();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " flags " + std::to_string(static_cast<int>(c.flags)));
    double member = x.socCreate(c.flags, freePort(), text(c.group));
    if (missing) {
      EXPECT_EQ(member, -1);
      EXPECT_STREQ(e.socError(0), "no multicast route");
    } else {
      EXPECT_GT(member, 0);
      EXPECT_STRNE(e.socError(0), "no multicast route");
      EXPECT_EQ(x.socDestroy(member), 1);
    }
  }
  // Only the join needs the route: a plain UDP socket opens all the same, and
  // leaves the last failed create's reason in place.
  double plain = x.socCreate(SF_UDP, freePort(), text(""));
  EXPECT_GT(plain, 0);
  if (missing) {
    EXPECT_STREQ(e.socError(0), "no multicast route");
  }
  EXPECT_STREQ(e.socError(plain), "");
}

TEST_F(MulticastReasonTest, AnAddressThatIsNoGroupIsNotBlamedOnTheRoute) {
  // With or without the route: these can never be joined. Text that is no
  // dotted address is refused before any join.
  struct Case {
    const char* group;
    const char* reason;
  } cases[] = {
      {"127.0.0.1", "failed"},       {"0.0.0.0", "failed"},   {"255.255.255.255", "failed"},
      {"223.255.255.255", "failed"}, {"240.0.0.1", "failed"}, {"group-by-name", "bad address"},
      {"", "bad address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("group '") + c.group + "'");
    EXPECT_EQ(x.socCreate(SF_UDP + SF_MULTICAST, freePort(), text(c.group)), -1);
    EXPECT_STREQ(e.socError(0), c.reason);
  }
}

}  // namespace
}  // namespace testhost
