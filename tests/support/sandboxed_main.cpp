// The main of every test program: it runs the tests only inside the network
// sandbox, so that no socket, name lookup or address a test uses can reach
// beyond this machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/peer.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!testhost::networkIsSandboxed()) {
    std::fprintf(stderr,
                 "%s: not inside a network sandbox; run the tests with scripts/test.sh, or inside a "
                 "namespace made by scripts/sandbox.sh (ip netns exec NAME ...)\n",
                 argv[0]);
    return 1;
  }
  return RUN_ALL_TESTS();
}
