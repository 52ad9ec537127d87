// The address queries: peers, last senders and the local host.
#include "net/socket_fixture.h"
#include "support/fp_environment.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

using AddressQueryTest = SocketTest;

// The test's own answer for the local host: its whole name, however long,
// then that name's first address.
std::string localHostAddressOfTheTest() {
  freePort();  // starts the test's own socket services
  // Room for any host name: Windows documents 256 bytes as always enough,
  // Linux's names have at most 64 characters.
  char name[257];
  if (gethostname(name, sizeof name) != 0) return "";
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return "";
  char dotted[16];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, dotted, sizeof dotted);
  freeaddrinfo(found);
  return dotted;
}

// A host may run with floating-point exceptions unmasked: telling handle 0
// from the others must not flag a signalling NaN as invalid.
TEST_F(AddressQueryTest, ASignallingNaNHandleNamesNothingAndRaisesNoFlag) {
  ASSERT_EQ(x.socCreate(SF_UDP, freePort(), text("")), 1);
  clearFpFlags();
  std::string answer = x.socIpAddress(signallingNaN());
  unsigned flags = raisedFpFlags();
  EXPECT_EQ(answer, "");
  EXPECT_EQ(flags, 0u);
}

TEST_F(AddressQueryTest, LocalHostNeedsASocketMadeFirst) {
  EXPECT_STREQ(x.socIpAddress(0), "");
  x.socDestroy(x.socCreate(SF_UDP, freePort(), text("")));
  std::string expected = localHostAddressOfTheTest();
  EXPECT_EQ(std::string(x.socIpAddress(0)), expected);
  EXPECT_EQ(std::string(x.socIpAddress(-0.0)), expected);
}

TEST_F(AddressQueryTest, HandlesThatNameNoSocketGiveNothing) {
  x.bufferCreate();
  x.bufferCreate();  // buffer 1 exists, socket 1 does not
  for (double h : {0.5, -0.7, -1.0, 1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_STREQ(x.socIpAddress(h), "") << h;
}

TEST_F(AddressQueryTest, StreamsNameTheirPeerAndListenersNothing) {
  PlainSocket peer;
  double client = connectClient(0, peer);
  EXPECT_STREQ(x.socIpAddress(client), "127.0.0.1");
  PlainSocket accepted;
  double listener = 0;
  double connection = acceptClient(SF_LISTEN, accepted, &listener);
  EXPECT_STREQ(x.socIpAddress(connection), "127.0.0.1");
  EXPECT_STREQ(x.socIpAddress(listener), "");
}

TEST_F(AddressQueryTest, InternetStatusIsZeroOrOne) {
  double online = x.internetStatus();
  EXPECT_TRUE(online == 0 || online == 1);
#if !defined(_WIN32)
  // The sandbox has no default route: only its own IPv4 and IPv6 routes on
  // loopback (the kernel's unreachable ::/0 among them) and link-local ones.
  EXPECT_EQ(online, 0);
#endif
}

}  // namespace
}  // namespace testhost
