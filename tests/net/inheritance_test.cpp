// Sockets never pass to programs the host starts: a child holding a copy
// would keep a destroyed listener's port taken and a destroyed connection
// open. The child is started to inherit all it can (bInheritHandles on
// Windows; a plain exec elsewhere) and outlives every check.
#include "net/socket_fixture.h"
#include "support/child_process.h"

namespace testhost {
namespace {

using InheritanceTest = SocketTest;

// Far longer than the checks take, which must run while the child lives.
const int CHILD_LINGERS_MS = 2000;

TEST_F(InheritanceTest, AChildProcessKeepsNoSocketOfTheLibrary) {
  std::uint16_t listenerPort = 0, acceptingPort = 0;
  const double listener = listenOnSomeFreePort(SF_LISTEN, listenerPort);
  const double accepting = listenOnSomeFreePort(SF_LISTEN, acceptingPort);
  ASSERT_GT(listener, 0);
  ASSERT_GT(accepting, 0);
  PlainSocket client = PlainSocket::connectTcp(acceptingPort);
  ASSERT_TRUE(client.valid());
  const double connection = acceptWithin(accepting, 2000);
  ASSERT_GT(connection, 0);
  const std::uint16_t udpPort = freePort();
  const double udp = x.socCreate(SF_UDP, udpPort, text(""));
  ASSERT_GT(udp, 0);

  ChildProcess child;
  ASSERT_TRUE(child.startSelf({"--linger", std::to_string(CHILD_LINGERS_MS)}));
  EXPECT_EQ(x.socDestroy(listener), 1);
  EXPECT_EQ(x.socDestroy(connection), 1);
  EXPECT_EQ(x.socDestroy(udp), 1);

  // Before the fix this failed with 10048 (address in use) under Wine.
  PlainSocket again = PlainSocket::listenTcp("0.0.0.0", listenerPort);
  EXPECT_TRUE(again.valid()) << "TCP port " << listenerPort << " is still taken";
  PlainSocket udpAgain = PlainSocket::bindUdp("0.0.0.0", udpPort);
  EXPECT_TRUE(udpAgain.valid()) << "UDP port " << udpPort << " is still taken";
  EXPECT_TRUE(client.peerClosed(CHILD_LINGERS_MS / 2)) << "the accepted connection stayed open";
  EXPECT_EQ(child.wait(CHILD_LINGERS_MS + 10000), 0);
}

}  // namespace
}  // namespace testhost
