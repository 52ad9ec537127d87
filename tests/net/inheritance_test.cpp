// Sockets never pass to programs the host starts: a child holding a copy
// would keep a destroyed listener's port taken and a destroyed connection
// open. The child is started to inherit all it can (bInheritHandles on
// Windows; a plain exec elsewhere) and looks at what it holds itself: none
// of its sockets may be bound to a port of the library's sockets. (Binding
// the ports again here instead would race other suites drawing free ports.)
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
  const double udp = x.socCreate(SF_UDP, 0, text(""));
  ASSERT_GT(udp, 0);
  const auto socLocalPort = reinterpret_cast<RealOf1>(host.find("socLocalPort"));
  ASSERT_NE(socLocalPort, nullptr);
  const double udpPort = socLocalPort(udp);
  ASSERT_GT(udpPort, 0);

  // The accepted connection's local port is its listener's.
  ChildProcess child;
  ASSERT_TRUE(child.startSelf({"--linger", std::to_string(CHILD_LINGERS_MS), std::to_string(listenerPort),
                               std::to_string(acceptingPort), std::to_string(static_cast<int>(udpPort))}));
  EXPECT_EQ(x.socDestroy(listener), 1);
  EXPECT_EQ(x.socDestroy(connection), 1);
  EXPECT_EQ(x.socDestroy(udp), 1);
  EXPECT_TRUE(client.peerClosed(CHILD_LINGERS_MS / 2)) << "the accepted connection stayed open";
  EXPECT_EQ(child.wait(CHILD_LINGERS_MS + 10000), 0) << "1: the child holds a socket of the library; "
                                                        "2: it could not list its sockets";
}

}  // namespace
}  // namespace testhost
