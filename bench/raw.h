// Raw primitives for the baselines: sockets (FIONREAD, recv, send), a lock, a byte queue, a clock.
//
// Written straight on Windows Sockets or BSD sockets. The baselines do the same work as the library with
// nothing of it in between, so every call here is one system call and nothing more. Loopback only. Threads:
// testhost::Background (support/background.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace raw {

// A socket that closes itself; move-only.
class Socket {
 public:
  Socket() = default;
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A TCP listener on 127.0.0.1:port (0: the system picks; see port()).
  static Socket listenTcp(std::uint16_t port = 0);
  // A waiting TCP connection to 127.0.0.1:port; invalid when refused.
  static Socket connectTcp(std::uint16_t port);
  // A UDP socket bound to 127.0.0.1:port, or with ipv6 to [::1]:port.
  static Socket bindUdp(std::uint16_t port = 0, bool ipv6 = false);

  // Waits for the next connection; invalid on failure.
  Socket accept();

  bool valid() const;
  std::uint16_t port() const;                                // the local port
  std::uintptr_t descriptor() const { return descriptor_; }  // for a baseline's own poll
  void shutdownBoth();                                       // ends a receive waiting on it in another thread
  void close();

  // FIONREAD: bytes readable now (Linux: the first datagram's size on UDP,
  // Windows: all of them), or -1.
  long pending();
  // One recv (TCP) or recvfrom (UDP): bytes delivered, 0 for a closed stream
  // or an empty datagram, -1 on failure.
  long receive(void* area, std::size_t length);
  // Sends every byte (TCP); false on failure.
  bool sendAll(const void* bytes, std::size_t count);
  // One datagram to 127.0.0.1:port ([::1]:port from an IPv6 socket): the
  // count sent, or -1.
  long sendTo(const void* bytes, std::size_t count, std::uint16_t port);
  // Waits up to timeoutMs for data, an end or an error.
  bool waitReadable(int timeoutMs);
  bool setNoDelay();
  bool setReceiveBufferSize(int bytes);
  bool setSendBufferSize(int bytes);

 private:
  explicit Socket(std::uintptr_t descriptor, bool ipv6 = false) : descriptor_(descriptor), ipv6_(ipv6) {}
  std::uintptr_t descriptor_ = ~std::uintptr_t{0};
  bool ipv6_ = false;
};

// The lock a hand-written reader would use: SRWLOCK on Windows, a pthread
// mutex elsewhere.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  alignas(8) unsigned char storage_[64];
};

class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// Bytes appended at the back and taken from the front by moving an offset,
// as a careful hand-written receiver keeps them.
class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - head_; }
  void append(const void* bytes, std::size_t count);
  // Takes exactly `count` bytes into dest; false, taking nothing, when fewer are queued.
  bool take(void* dest, std::size_t count);

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;
};

// Seconds on a monotonic clock of the finest resolution the platform has.
double nowSeconds();

// Raises the soft limit of open descriptors to the hard one (POSIX; nothing
// on Windows). The new soft limit, or -1.
long raiseDescriptorLimit();

}  // namespace raw
