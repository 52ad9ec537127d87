// The main of every test program: it runs the tests only inside the network
// sandbox, so that no socket, name lookup or address a test uses can reach
// beyond this machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/peer.h"

int main(int argc, char** argv) {
  // PROGRAM --linger MS [PORT...]: a child a test starts, to hold whatever it
  // inherited for a while. It makes no socket. It ends with 1 when it holds a
  // socket bound to one of the ports, with 2 when it cannot tell.
  if (argc >= 3 && std::strcmp(argv[1], "--linger") == 0) {
    std::vector<std::uint16_t> held;
    int verdict = testhost::socketPortsHeld(held) ? 0 : 2;
    for (std::uint16_t port : held)
      for (int i = 3; i < argc; ++i)
        if (port == std::atoi(argv[i])) {
          std::fprintf(stderr, "the child holds a socket on port %u\n", static_cast<unsigned>(port));
          verdict = 1;
        }
    testhost::sleepMilliseconds(std::atoi(argv[2]));
    return verdict;
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  return RUN_ALL_TESTS();
}
