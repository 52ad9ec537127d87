// The raw primitives (see raw.h), on Windows Sockets or BSD sockets.
#include "raw.h"

#include <chrono>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace raw {
namespace {

#if defined(_WIN32)
using Native = SOCKET;
const Native INVALID = INVALID_SOCKET;
const int SEND_FLAGS = 0;
#else
using Native = int;
const Native INVALID = -1;
// Without this flag, sending to a peer that has closed would raise SIGPIPE and end the process;
// with it, send just returns -1.
const int SEND_FLAGS = MSG_NOSIGNAL;
#endif

// The marker for "no socket" is an all-ones descriptor_. It narrows to -1 here and equals
// INVALID_SOCKET on Windows, so valid() works by comparing with INVALID.
Native native(std::uintptr_t descriptor) { return static_cast<Native>(descriptor); }

void startSockets() {
#if defined(_WIN32)
  // The static initializer runs once even when several threads arrive together. The result is
  // dropped because a failed start shows up anyway, when socket() returns INVALID.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

void closeNative(Native fd) {
#if defined(_WIN32)
  closesocket(fd);
#else
  ::close(fd);
#endif
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return where;
}

sockaddr_in6 loopback6(std::uint16_t port) {
  sockaddr_in6 where{};
  where.sin6_family = AF_INET6;
  where.sin6_port = htons(port);
  where.sin6_addr = in6addr_loopback;
  return where;
}

// Relies on openBound having started the sockets already. A failed bind closes the descriptor
// here, since the caller gets only INVALID and could not.
Native openBound6(int type, std::uint16_t port) {
  Native fd = socket(AF_INET6, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd == INVALID) return INVALID;
  sockaddr_in6 where = loopback6(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    closeNative(fd);
    return INVALID;
  }
  return fd;
}

// Gives a socket bound to loopback only, or INVALID. Port 0 lets the system choose a free port,
// which Socket::port() then reads back.
Native openBound(int type, std::uint16_t port, bool ipv6 = false) {
  startSockets();
  if (ipv6) return openBound6(type, port);
  Native fd = socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd == INVALID) return INVALID;
#if !defined(_WIN32)
  // Lets a listener take a port whose earlier connections still linger in TIME_WAIT. Windows is
  // left out because there the option would let two sockets share a port in use.
  if (type == SOCK_STREAM) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
#endif
  sockaddr_in where = loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    closeNative(fd);
    return INVALID;
  }
  return fd;
}

bool setIntOption(Native fd, int level, int option, int value) {
  // Winsock declares the value as const char*, while BSD sockets take const void*; the cast suits
  // both.
  return setsockopt(fd, level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

// Views a lock's raw bytes as the platform's own lock type, which keeps the system headers out of
// raw.h. The assertion stops the build if that type needs more than 64 bytes.
template <typename T>
T& as(unsigned char* storage) {
  static_assert(sizeof(T) <= 64, "lock outgrows its storage");
  return *reinterpret_cast<T*>(storage);
}

}  // namespace

// ---- sockets ----------------------------------------------------------------

Socket::~Socket() { close(); }

// The source is left with the invalid marker, so its destructor closes nothing and the descriptor
// keeps a single owner.
Socket::Socket(Socket&& other) noexcept : descriptor_(other.descriptor_), ipv6_(other.ipv6_) {
  other.descriptor_ = ~std::uintptr_t{0};
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    close();
    descriptor_ = other.descriptor_;
    ipv6_ = other.ipv6_;
    other.descriptor_ = ~std::uintptr_t{0};
  }
  return *this;
}

Socket Socket::listenTcp(std::uint16_t port) {
  Native fd = openBound(SOCK_STREAM, port);
  if (fd == INVALID) return Socket();
  if (listen(fd, SOMAXCONN) != 0) {
    closeNative(fd);
    return Socket();
  }
  return Socket(static_cast<std::uintptr_t>(fd));
}

Socket Socket::connectTcp(std::uint16_t port) {
  startSockets();
  Native fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd == INVALID) return Socket();
  sockaddr_in where = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    closeNative(fd);
    return Socket();
  }
  return Socket(static_cast<std::uintptr_t>(fd));
}

Socket Socket::bindUdp(std::uint16_t port, bool ipv6) {
  Native fd = openBound(SOCK_DGRAM, port, ipv6);
  return fd == INVALID ? Socket() : Socket(static_cast<std::uintptr_t>(fd), ipv6);
}

Socket Socket::accept() {
  if (!valid()) return Socket();
  Native fd = ::accept(native(descriptor_), nullptr, nullptr);
  return fd == INVALID ? Socket() : Socket(static_cast<std::uintptr_t>(fd));
}

bool Socket::valid() const { return native(descriptor_) != INVALID; }

std::uint16_t Socket::port() const {
  sockaddr_in6 local{};  // its port lies where sockaddr_in has it
#if defined(_WIN32)
  int size = sizeof local;
#else
  socklen_t size = sizeof local;
#endif
  if (!valid() || getsockname(native(descriptor_), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin6_port);
}

// Ends both directions but keeps the descriptor, so a thread still receiving on it cannot meet a
// reused number. close() is still needed afterwards.
void Socket::shutdownBoth() {
#if defined(_WIN32)
  if (valid()) shutdown(native(descriptor_), SD_BOTH);
#else
  if (valid()) shutdown(native(descriptor_), SHUT_RDWR);
#endif
}

// Resetting the marker makes a second call, or the destructor after an explicit close, do nothing.
void Socket::close() {
  if (!valid()) return;
  closeNative(native(descriptor_));
  descriptor_ = ~std::uintptr_t{0};
}

// Bytes that can be read without waiting, or -1 on failure. 0 does not tell an idle stream from an
// ended one.
long Socket::pending() {
#if defined(_WIN32)
  u_long count = 0;
  if (ioctlsocket(native(descriptor_), FIONREAD, &count) != 0) return -1;
#else
  int count = 0;
  if (ioctl(native(descriptor_), FIONREAD, &count) != 0) return -1;
#endif
  return static_cast<long>(count);
}

// May return fewer bytes than asked; 0 means the peer ended the stream, and a negative value an
// error. The length is narrowed to int, so it must stay below 2 GiB.
long Socket::receive(void* area, std::size_t length) {
  return static_cast<long>(recv(native(descriptor_), static_cast<char*>(area), static_cast<int>(length), 0));
}

bool Socket::sendAll(const void* bytes, std::size_t count) {
  const char* next = static_cast<const char*>(bytes);
  while (count > 0) {
    // Pieces of at most 1 MiB keep the narrowing to int exact: 2.5 MiB goes out as 1, 1 and 0.5
    // MiB if each send takes its whole piece.
    int piece = count > (1u << 20) ? (1 << 20) : static_cast<int>(count);
    long sent = static_cast<long>(send(native(descriptor_), next, piece, SEND_FLAGS));
    // A false result may follow a partial send, so the peer can already hold the front of the
    // message.
    if (sent <= 0) return false;
    next += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The destination's address family must match the socket's, hence the choice by ipv6_.
long Socket::sendTo(const void* bytes, std::size_t count, std::uint16_t port) {
  sockaddr_in where4 = loopback(port);
  sockaddr_in6 where6 = loopback6(port);
  const sockaddr* where = ipv6_ ? reinterpret_cast<sockaddr*>(&where6) : reinterpret_cast<sockaddr*>(&where4);
  const int size = ipv6_ ? static_cast<int>(sizeof where6) : static_cast<int>(sizeof where4);
  return static_cast<long>(sendto(native(descriptor_), static_cast<const char*>(bytes),
                                  static_cast<int>(count), SEND_FLAGS, where, size));
}

// Also true when the stream has ended, since a receive would then return at once. False covers
// both a timeout and a failure.
bool Socket::waitReadable(int timeoutMs) {
#if defined(_WIN32)
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(native(descriptor_), &readable);
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &limit) > 0;
#else
  pollfd p{native(descriptor_), POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
#endif
}

// Turns off Nagle's algorithm, which could hold back a small message until earlier data is
// acknowledged.
bool Socket::setNoDelay() { return setIntOption(native(descriptor_), IPPROTO_TCP, TCP_NODELAY, 1); }

bool Socket::setReceiveBufferSize(int bytes) {
  return setIntOption(native(descriptor_), SOL_SOCKET, SO_RCVBUF, bytes);
}

bool Socket::setSendBufferSize(int bytes) {
  return setIntOption(native(descriptor_), SOL_SOCKET, SO_SNDBUF, bytes);
}

// ---- the lock ---------------------------------------------------------------

#if defined(_WIN32)
Lock::Lock() { InitializeSRWLock(&as<SRWLOCK>(storage_)); }
// An SRWLOCK holds no resources to release.
Lock::~Lock() {}
void Lock::lock() { AcquireSRWLockExclusive(&as<SRWLOCK>(storage_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(&as<SRWLOCK>(storage_)); }
#else
Lock::Lock() { pthread_mutex_init(&as<pthread_mutex_t>(storage_), nullptr); }
Lock::~Lock() { pthread_mutex_destroy(&as<pthread_mutex_t>(storage_)); }
// Not recursive: a thread must not lock again before it unlocks.
void Lock::lock() { pthread_mutex_lock(&as<pthread_mutex_t>(storage_)); }
void Lock::unlock() { pthread_mutex_unlock(&as<pthread_mutex_t>(storage_)); }
#endif

// ---- the byte queue ---------------------------------------------------------

void ByteQueue::append(const void* bytes, std::size_t count) {
  // Reclaim the taken front once it outweighs what is left.
  if (head_ > 0 && head_ >= size()) {
    // With 100 bytes stored and 60 taken, the 40 left move to the front. A move never copies more
    // than was taken since the last one, so the cost per byte stays constant. head_ is reset last
    // because size() depends on it.
    std::memmove(bytes_.data(), bytes_.data() + head_, size());
    bytes_.resize(size());
    head_ = 0;
  }
  const auto* first = static_cast<const std::uint8_t*>(bytes);
  bytes_.insert(bytes_.end(), first, first + count);
}

bool ByteQueue::take(void* dest, std::size_t count) {
  // All or nothing: a short queue leaves both dest and the queue untouched.
  if (size() < count) return false;
  std::memcpy(dest, bytes_.data() + head_, count);
  // Only the offset moves, so a take costs no shifting; the next append may reclaim the space.
  head_ += count;
  return true;
}

// ---- time and limits --------------------------------------------------------

double nowSeconds() {
#if defined(_WIN32)
  // The counter's frequency is fixed while the system runs, so one query is enough.
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
#else
  // A steady clock never steps back, but its origin is arbitrary: only differences between two
  // readings mean anything.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
}

long raiseDescriptorLimit() {
#if defined(_WIN32)
  return -1;
#else
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  // Raises the soft limit as far as the hard limit, which needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  return static_cast<long>(limit.rlim_cur);
#endif
}

}  // namespace raw
