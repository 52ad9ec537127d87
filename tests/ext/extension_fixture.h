// The extension exports, found by name beside the fifteen, and a way to reach
// the library's own socket for a look at its options with getsockopt.
#pragma once

#include <cstdint>

#include "net/socket_fixture.h"

namespace testhost {

constexpr double OPT_NODELAY = 1, OPT_KEEPALIVE = 2, OPT_MULTICAST_TTL = 3, OPT_MULTICAST_LOOP = 4,
                 OPT_BROADCAST = 5, OPT_QUEUE_LIMIT = 6, OPT_SEND_TIMEOUT = 7, OPT_CONNECT_TIMEOUT = 8;

struct ExtensionExports {
  RealOf1 socStatus = nullptr;
  TextOf1 socError = nullptr;
  RealOf3 socOption = nullptr;
  RealOf1 socLocalPort = nullptr;
};

// Which socket-level value to read back: level and name as the platform numbers them.
enum class Probe {
  NODELAY,
  KEEPALIVE,
  MULTICAST_TTL,
  MULTICAST_LOOP,
  BROADCAST,
  SEND_TIMEOUT_MS,
  MULTICAST_HOPS_IPV6,
  MULTICAST_LOOP_IPV6,
  V6ONLY,
};

// The descriptor (a handle on Windows) of the process's datagram socket, or
// connected stream, of either family bound to this local port; all ones when there is none.
std::uintptr_t findSocketByPort(std::uint16_t port, bool datagram);
// The option's value on that socket, or -1 when it cannot be read.
long readOption(std::uintptr_t socket, Probe probe);

class ExtensionTest : public SocketTest {
 protected:
  void SetUp() override {
    SocketTest::SetUp();
    e.socStatus = reinterpret_cast<RealOf1>(host.find("socStatus"));
    e.socError = reinterpret_cast<TextOf1>(host.find("socError"));
    e.socOption = reinterpret_cast<RealOf3>(host.find("socOption"));
    e.socLocalPort = reinterpret_cast<RealOf1>(host.find("socLocalPort"));
    ASSERT_TRUE(e.socStatus && e.socError && e.socOption && e.socLocalPort);
  }

  // The option as the platform holds it on the library's socket `handle`.
  long optionOf(double handle, Probe probe, bool datagram) {
    auto port = static_cast<std::uint16_t>(e.socLocalPort(handle));
    std::uintptr_t socket = findSocketByPort(port, datagram);
    return socket == ~std::uintptr_t{0} ? -2 : readOption(socket, probe);
  }

  // A socket made on a port free a moment ago (`address` is the host or
  // group text), trying again should another program take the port first.
  double openOnFreePort(double flags, const char* address, std::uint16_t& port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      port = freePort();
      double h = x.socCreate(flags, port, text(address));
      if (h > 0) return h;
    }
    return -1;
  }

  ExtensionExports e;
};

}  // namespace testhost
