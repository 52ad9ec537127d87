// The main of every test program: it runs the tests only inside the network
// sandbox, so that no socket, name lookup or address a test uses can reach
// beyond this machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/peer.h"

int main(int argc, char** argv) {
  // PROGRAM --linger MS: a child a test starts, to hold whatever it inherited
  // for a while. It makes no socket.
  if (argc == 3 && std::strcmp(argv[1], "--linger") == 0) {
    testhost::sleepMilliseconds(std::atoi(argv[2]));
    return 0;
  }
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
