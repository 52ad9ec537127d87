// Plain sockets for the far end of a test, written straight against the
// platform (Windows Sockets or BSD sockets), so that a fault shared by the
// library's sender and receiver cannot hide. Loopback only. Every call that
// waits takes a timeout, so a broken library fails a test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/network_sandbox.h"

namespace testhost {

class PlainSocket {
 public:
  PlainSocket() = default;
  ~PlainSocket();
  PlainSocket(PlainSocket&& other) noexcept;
  PlainSocket& operator=(PlainSocket&& other) noexcept;
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  // Addresses are IPv4 text, or IPv6 text when they hold a colon.
  // A TCP listener on `address`:`port` (0: the system picks; see port()).
  static PlainSocket listenTcp(const char* address = "127.0.0.1", std::uint16_t port = 0);
  // A TCP connection; invalid when it is refused.
  static PlainSocket connectTcp(std::uint16_t port, const char* address = "127.0.0.1");
  // A UDP socket bound to `address`:`port`.
  static PlainSocket bindUdp(const char* address = "127.0.0.1", std::uint16_t port = 0);

  bool valid() const;
  std::uint16_t port() const;  // the local port
  void close();
  // Closes a TCP connection with a reset (SO_LINGER 0) instead of a clean end.
  void reset();
  // Sends small writes at once instead of coalescing them (TCP_NODELAY).
  bool sendAtOnce();

  // Waits up to timeoutMs for a connection; invalid on timeout.
  PlainSocket accept(int timeoutMs = 5000);
  // Sends every byte (TCP); false on failure.
  // Gives up once the peer has taken nothing for stallMs.
  bool sendAll(const std::string& bytes, int stallMs = 5000);
  // One datagram to address:port.
  bool sendTo(const std::string& bytes, std::uint16_t port, const char* address = "127.0.0.1");
  // Receives until `count` bytes arrived or timeoutMs passed; returns what arrived.
  std::string receive(std::size_t count, int timeoutMs = 5000);
  // What has come, at most `room` bytes, waiting up to timeoutMs for the
  // first: the count, 0 when the peer closed or reset the stream, -1 when
  // nothing came in time.
  long receiveSome(std::uint8_t* into, std::size_t room, int timeoutMs);
  // One datagram, or nullopt-like empty+false on timeout; sender (and its
  // port) written when given.
  bool receiveDatagram(std::string& bytes, int timeoutMs = 5000, std::string* sender = nullptr,
                       std::uint16_t* senderPort = nullptr);
  // True when nothing arrives within timeoutMs.
  bool silentFor(int timeoutMs);
  // Whether the peer has closed the TCP stream (a read of 0 bytes) within timeoutMs.
  bool peerClosed(int timeoutMs = 5000);
  // Joins an IPv4 multicast group on the default interface.
  bool joinGroup(const char* group);

 private:
  explicit PlainSocket(std::uintptr_t descriptor) : descriptor_(descriptor) {}
  std::uintptr_t descriptor_ = ~std::uintptr_t{0};
};

// A port free for UDP and TCP right now, from a range that binds to port 0
// and connects never draw from.
std::uint16_t freePort();

// The local ports of the IPv4 sockets this process holds, inherited ones
// included: its open descriptors on Linux, its handles on Windows, each asked
// for its address. False when they cannot be listed.
bool socketPortsHeld(std::vector<std::uint16_t>& ports);

// What the process holds, for leak checks: open descriptors or handles, and threads.
int openDescriptorCount();
int threadCount();

// Windows counts handles, which include the system's own, where Linux counts
// descriptors exactly.
#if defined(_WIN32)
constexpr bool ON_WINDOWS = true;
#else
constexpr bool ON_WINDOWS = false;
#endif

// How far a Windows handle count may rise without a leak: the system opens
// one or two handles of its own for its work (Linux's descriptor count is
// exact). Each load and unload of the 32-bit DLL also leaves one semaphore
// of GCC's static runtime behind (a DLL holding nothing but a std::string
// does the same under Wine; 64-bit ones leave none).
constexpr int WINDOWS_HANDLE_SLACK = 2;
#if defined(_WIN32) && !defined(_WIN64)
constexpr int WINDOWS_HANDLES_PER_ROUND = 1;
#else
constexpr int WINDOWS_HANDLES_PER_ROUND = 0;
#endif

// CPU time used by the whole process so far, in milliseconds.
double processCpuMilliseconds();

void sleepMilliseconds(int ms);

// True for a Windows build running under Wine. Wine 8 turns a UDP bind to any
// address but 127.0.0.1 into a wildcard bind on the matching interface, so
// such a socket still sends from 127.0.0.1 and shares its port with all of lo.
bool underWine();

}  // namespace testhost
