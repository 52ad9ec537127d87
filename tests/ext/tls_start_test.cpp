// Starting TLS where it cannot start: the refusals, their reasons, and that a
// refused start leaves the socket plain and working.
#include <cmath>
#include <limits>
#include <string>

#include "ext/extension_fixture.h"

namespace testhost {
namespace {

using RealOfRSR = double(HOST_CALL*)(double, char*, double);

class TlsStartTest : public ExtensionTest {
 protected:
  void SetUp() override {
    ExtensionTest::SetUp();
    socTlsStart = reinterpret_cast<RealOfRSR>(host.find("socTlsStart"));
    socTlsStatus = reinterpret_cast<RealOf1>(host.find("socTlsStatus"));
    socTlsInfo = reinterpret_cast<TextOf1>(host.find("socTlsInfo"));
    ASSERT_TRUE(socTlsStart && socTlsStatus && socTlsInfo);
  }
  double start(double h, const char* name, double flags) { return socTlsStart(h, text(name), flags); }

  RealOfRSR socTlsStart = nullptr;
  RealOf1 socTlsStatus = nullptr;
  TextOf1 socTlsInfo = nullptr;
};

TEST_F(TlsStartTest, ListenersAndDatagramSocketsAreNoStreamsToStartOn) {
  std::uint16_t port = 0;
  const double listener = listenOnSomeFreePort(SF_LISTEN, port);
  const double datagram = x.socCreate(SF_UDP, 0, text(""));
  ASSERT_GT(listener, 0);
  ASSERT_GT(datagram, 0);
  for (double h : {listener, datagram}) {
    EXPECT_EQ(start(h, "localhost", 0), 0) << h;
    EXPECT_STREQ(e.socError(h), "not a stream") << h;
    EXPECT_EQ(socTlsStatus(h), 0) << h;
    EXPECT_STREQ(socTlsInfo(h), "") << h;
  }
  EXPECT_EQ(start(12345, "localhost", 0), -1);
  EXPECT_EQ(socTlsStatus(12345), -1);
}

// Flags no start takes are refused before anything goes to the peer: the
// stream stays plain, and its bytes still flow both ways unchanged.
TEST_F(TlsStartTest, UnknownFlagsLeaveTheStreamPlain) {
  PlainSocket peer;
  const double h = connectClient(0, peer);
  ASSERT_GT(h, 0);
  const double refused[] = {
      4, 8, -1, 3.5e9, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  for (double flags : refused) {
    EXPECT_EQ(start(h, "localhost", flags), 0) << flags;
    EXPECT_STREQ(e.socError(h), "bad flags") << flags;
    EXPECT_EQ(socTlsStatus(h), 0) << flags;
  }
  EXPECT_TRUE(peer.silentFor(100)) << "a refused start sent something";
  ASSERT_EQ(x.socSendToken(h, text("plain\n"), 0, text("")), 1);
  EXPECT_EQ(peer.receive(6), "plain\n");
  ASSERT_TRUE(peer.sendAll("back\n"));
  ASSERT_TRUE(waitQueued(h, 5));
  EXPECT_STREQ(x.socReceiveToken(h, text("\n")), "back");
}

// However the first start went (a peer that never answers keeps it
// handshaking), a second is refused, polled or threaded.
TEST_F(TlsStartTest, ASecondStartIsRefused) {
  for (double flags : {0.0, double{SF_THREADED}}) {
    PlainSocket peer;
    const double h = connectClient(flags, peer);
    ASSERT_GT(h, 0);
    start(h, "localhost", 0);
    const double first = socTlsStatus(h);
    EXPECT_TRUE(first == 1 || first == 3) << first;
    EXPECT_EQ(start(h, "localhost", 0), 0);
    EXPECT_STREQ(e.socError(h), "TLS already started");
    EXPECT_EQ(socTlsStatus(h), first == 3 ? 3 : 1);
    EXPECT_STREQ(socTlsInfo(h), "");
    // Nothing is sent in the clear once TLS was asked for.
    EXPECT_EQ(x.socSendToken(h, text("secret"), 0, text("")), 0);
    EXPECT_EQ(x.socDestroy(h), 1);
  }
}

}  // namespace
}  // namespace testhost
