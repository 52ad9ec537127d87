// The far end of socket tests, straight on Windows Sockets or BSD sockets.
#include "support/peer.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#endif

namespace testhost {
namespace {

#if defined(_WIN32)
using Native = SOCKET;
using Length = int;
const Native kInvalid = INVALID_SOCKET;
const int kSendFlags = 0;
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#else
using Native = int;
using Length = socklen_t;
const Native kInvalid = -1;
const int kSendFlags = MSG_NOSIGNAL;
#endif

using Clock = std::chrono::steady_clock;

Native native(std::uintptr_t descriptor) { return static_cast<Native>(descriptor); }

void startSockets() {
#if defined(_WIN32)
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
#endif
}

void closeDescriptor(Native fd) {
#if defined(_WIN32)
  closesocket(fd);
#else
  ::close(fd);
#endif
}

int lastError() {
#if defined(_WIN32)
  return WSAGetLastError();
#else
  return errno;
#endif
}

bool lastErrorWouldBlock() {
#if defined(_WIN32)
  int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAEINTR;
#else
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == EINTR;
#endif
}

// A reset or abort ends the stream as surely as a clean close does.
bool lastErrorIsReset() {
  int e = lastError();
#if defined(_WIN32)
  return e == WSAECONNRESET || e == WSAECONNABORTED;
#else
  return e == ECONNRESET || e == ECONNABORTED || e == EPIPE;
#endif
}

bool setBlocking(Native fd, bool blocking) {
#if defined(_WIN32)
  u_long nonBlocking = blocking ? 0 : 1;
  return ioctlsocket(fd, FIONBIO, &nonBlocking) == 0;
#else
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags) == 0;
#endif
}

// Readable, or closed, or in error: anything a recv would not block on.
bool waitReadable(Native fd, int ms) {
  if (ms < 0) ms = 0;
#if defined(_WIN32)
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &tv) > 0;
#else
  pollfd p{fd, POLLIN, 0};
  int n;
  do n = poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
#endif
}

// Room to send, or (for a non-blocking connect) finished either way.
bool waitWritable(Native fd, int ms) {
  if (ms < 0) ms = 0;
#if defined(_WIN32)
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(fd, &writable);
  FD_SET(fd, &failed);  // Windows reports a failed connect here, not as writable
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, nullptr, &writable, &failed, &tv) > 0;
#else
  pollfd p{fd, POLLOUT, 0};
  int n;
  do n = poll(&p, 1, ms);
  while (n < 0 && errno == EINTR);
  return n > 0;
#endif
}

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// IPv4 text, or IPv6 text when it has a colon.
struct Where {
  sockaddr_storage storage;
  int length;

  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

bool makeAddress(const char* address, std::uint16_t port, Where& out) {
  std::memset(&out, 0, sizeof out);
  if (std::strchr(address, ':') != nullptr) {
    sockaddr_in6& s = reinterpret_cast<sockaddr_in6&>(out.storage);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    out.length = sizeof s;
    return inet_pton(AF_INET6, address, &s.sin6_addr) == 1;
  }
  sockaddr_in& s = reinterpret_cast<sockaddr_in&>(out.storage);
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  out.length = sizeof s;
  return inet_pton(AF_INET, address, &s.sin_addr) == 1;
}

std::uint16_t portOf(const sockaddr_storage& s) {
  return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(s).sin6_port
                                       : reinterpret_cast<const sockaddr_in&>(s).sin_port);
}

Native openBound(int type, const char* address, std::uint16_t port) {
  startSockets();
  Where where;
  if (!makeAddress(address, port, where)) return kInvalid;
  Native fd = socket(where.family(), type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
  if (fd == kInvalid) return kInvalid;
#if !defined(_WIN32)
  // Lets a test listen again on a port whose old connections sit in TIME_WAIT.
  // (On Windows the same option would let two sockets share a port.)
  if (type == SOCK_STREAM) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
#endif
  if (bind(fd, where.get(), where.length) != 0) {
    closeDescriptor(fd);
    return kInvalid;
  }
  return fd;
}

}  // namespace

PlainSocket::~PlainSocket() { close(); }

PlainSocket::PlainSocket(PlainSocket&& other) noexcept : descriptor_(other.descriptor_) {
  other.descriptor_ = ~std::uintptr_t{0};
}

PlainSocket& PlainSocket::operator=(PlainSocket&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = other.descriptor_;
    other.descriptor_ = ~std::uintptr_t{0};
  }
  return *this;
}

PlainSocket PlainSocket::listenTcp(const char* address, std::uint16_t port) {
  Native fd = openBound(SOCK_STREAM, address, port);
  if (fd == kInvalid) return PlainSocket();
  if (listen(fd, 16) != 0) {
    closeDescriptor(fd);
    return PlainSocket();
  }
  return PlainSocket(static_cast<std::uintptr_t>(fd));
}

PlainSocket PlainSocket::connectTcp(std::uint16_t port, const char* address) {
  startSockets();
  Where where;
  if (!makeAddress(address, port, where)) return PlainSocket();
  Native fd = socket(where.family(), SOCK_STREAM, IPPROTO_TCP);
  if (fd == kInvalid) return PlainSocket();
  // Non-blocking only while connecting, so that a listener whose backlog is
  // full fails the test after a while instead of hanging it.
  bool connected = false;
  if (setBlocking(fd, false)) {
    if (connect(fd, where.get(), where.length) == 0) {
      connected = true;
    } else if (lastErrorWouldBlock() && waitWritable(fd, 5000)) {
      int error = 0;
      Length size = sizeof error;
      connected =
          getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
    }
  }
  if (!connected || !setBlocking(fd, true)) {
    closeDescriptor(fd);
    return PlainSocket();
  }
  return PlainSocket(static_cast<std::uintptr_t>(fd));
}

PlainSocket PlainSocket::bindUdp(const char* address, std::uint16_t port) {
  Native fd = openBound(SOCK_DGRAM, address, port);
  if (fd == kInvalid) return PlainSocket();
#if defined(_WIN32)
  // Otherwise a port-unreachable reply to an earlier sendTo makes the next
  // recvfrom fail on Windows.
  BOOL report = FALSE;
  DWORD unused = 0;
  WSAIoctl(fd, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &unused, nullptr, nullptr);
#endif
  return PlainSocket(static_cast<std::uintptr_t>(fd));
}

bool PlainSocket::valid() const { return native(descriptor_) != kInvalid; }

std::uint16_t PlainSocket::port() const {
  if (!valid()) return 0;
  sockaddr_storage local;
  Length size = sizeof local;
  if (getsockname(native(descriptor_), reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return portOf(local);
}

void PlainSocket::close() {
  if (!valid()) return;
  closeDescriptor(native(descriptor_));
  descriptor_ = ~std::uintptr_t{0};
}

void PlainSocket::reset() {
  if (!valid()) return;
  linger abort{};
  abort.l_onoff = 1;
  abort.l_linger = 0;
  setsockopt(native(descriptor_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
  close();
}

bool PlainSocket::sendAtOnce() {
  int on = 1;
  return valid() && setsockopt(native(descriptor_), IPPROTO_TCP, TCP_NODELAY,
                               reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

PlainSocket PlainSocket::accept(int timeoutMs) {
  if (!valid() || !waitReadable(native(descriptor_), timeoutMs)) return PlainSocket();
  Native fd = ::accept(native(descriptor_), nullptr, nullptr);
  if (fd == kInvalid) return PlainSocket();
  setBlocking(fd, true);
  return PlainSocket(static_cast<std::uintptr_t>(fd));
}

bool PlainSocket::sendAll(const std::string& bytes, int stallMs) {
  if (!valid()) return false;
  const Native fd = native(descriptor_);
  // Non-blocking while sending, so that a reader that never reads fails the
  // test after a stall instead of hanging it.
  if (!setBlocking(fd, false)) return false;
  std::size_t sent = 0;
  bool ok = true;
  while (sent < bytes.size()) {
    std::size_t chunk = bytes.size() - sent;
    if (chunk > (1u << 20)) chunk = 1u << 20;
    auto n = send(fd, bytes.data() + sent, static_cast<int>(chunk), kSendFlags);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (!lastErrorWouldBlock() || !waitWritable(fd, stallMs)) {
      ok = false;
      break;
    }
  }
  setBlocking(fd, true);
  return ok;
}

bool PlainSocket::sendTo(const std::string& bytes, std::uint16_t port, const char* address) {
  Where where;
  if (!valid() || !makeAddress(address, port, where)) return false;
  auto n = sendto(native(descriptor_), bytes.data(), static_cast<int>(bytes.size()), kSendFlags, where.get(),
                  where.length);
  return n >= 0 && static_cast<std::size_t>(n) == bytes.size();
}

std::string PlainSocket::receive(std::size_t count, int timeoutMs) {
  std::string got;
  if (!valid()) return got;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char area[65536];
  while (got.size() < count) {
    if (!waitReadable(native(descriptor_), remainingMs(deadline))) break;
    std::size_t want = count - got.size();
    if (want > sizeof area) want = sizeof area;
    auto n = recv(native(descriptor_), area, static_cast<int>(want), 0);
    if (n == 0) break;  // the peer closed
    if (n < 0) {
      if (lastErrorWouldBlock()) continue;
      break;
    }
    got.append(area, static_cast<std::size_t>(n));
  }
  return got;
}

long PlainSocket::receiveSome(std::uint8_t* into, std::size_t room, int timeoutMs) {
  if (!valid() || !waitReadable(native(descriptor_), timeoutMs)) return -1;
  if (room > (1u << 30)) room = 1u << 30;
  auto n = recv(native(descriptor_), reinterpret_cast<char*>(into), static_cast<int>(room), 0);
  if (n > 0) return static_cast<long>(n);
  return n == 0 || !lastErrorWouldBlock() ? 0 : -1;
}

bool PlainSocket::receiveDatagram(std::string& bytes, int timeoutMs, std::string* sender,
                                  std::uint16_t* senderPort) {
  bytes.clear();
  if (!valid()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char area[65536];
  for (;;) {
    if (!waitReadable(native(descriptor_), remainingMs(deadline))) return false;
    sockaddr_in from;
    Length size = sizeof from;
    auto n = recvfrom(native(descriptor_), area, sizeof area, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) {
      // An ICMP error for an earlier send, not a datagram: keep waiting.
      if (lastErrorWouldBlock() || lastErrorIsReset()) {
        if (remainingMs(deadline) == 0) return false;
        continue;
      }
      return false;
    }
    bytes.assign(area, static_cast<std::size_t>(n));
    if (sender) {
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      *sender = text;
    }
    if (senderPort) *senderPort = ntohs(from.sin_port);
    return true;
  }
}

bool PlainSocket::silentFor(int timeoutMs) {
  if (!valid()) return true;
  if (!waitReadable(native(descriptor_), timeoutMs)) return true;
  int type = 0;
  Length size = sizeof type;
  getsockopt(native(descriptor_), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &size);
  if (type != SOCK_STREAM) return false;  // a datagram, even an empty one, is data
  // A stream that reads as closed or reset carries no data and never will.
  char one;
  auto n = recv(native(descriptor_), &one, 1, MSG_PEEK);
  return n <= 0;
}

bool PlainSocket::peerClosed(int timeoutMs) {
  if (!valid()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char area[65536];
  for (;;) {
    if (!waitReadable(native(descriptor_), remainingMs(deadline))) return false;
    auto n = recv(native(descriptor_), area, sizeof area, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (lastErrorIsReset()) return true;
      if (!lastErrorWouldBlock()) return false;
    }
    if (remainingMs(deadline) == 0) return false;
  }
}

bool PlainSocket::joinGroup(const char* group) {
  if (!valid()) return false;
  ip_mreq request;
  std::memset(&request, 0, sizeof request);
  if (inet_pton(AF_INET, group, &request.imr_multiaddr) != 1) return false;
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  return setsockopt(native(descriptor_), IPPROTO_IP, IP_ADD_MEMBERSHIP,
                    reinterpret_cast<const char*>(&request), sizeof request) == 0;
}

// Free for UDP and for a TCP listener on every address alike: a port that
// lingers in TIME_WAIT (as thousands do after a churn test) is free for UDP
// but refuses a listener that does not ask to reuse it.
// Below the ranges the systems pick ports from for a bind to port 0 or a
// connect (Linux 32768 to 60999, Windows 49152 and up): a port handed out
// here and freed again cannot be taken meanwhile by another test's socket
// that asked for any port.
constexpr std::uint32_t QUIET_PORTS_FIRST = 10000;
constexpr std::uint32_t QUIET_PORTS_COUNT = 22000;

// Each try a port at random, from a generator seeded apart in each process:
// suites run side by side must not walk the same ports in the same order.
std::uint16_t freePort() {
  static std::uint64_t state = [] {
#if defined(_WIN32)
    std::uint64_t process = GetCurrentProcessId();
#else
    std::uint64_t process = static_cast<std::uint64_t>(getpid());
#endif
    std::uint64_t seed =
        process * 0x9E3779B97F4A7C15ull ^ std::random_device{}() ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return seed == 0 ? 1 : seed;
  }();
  for (int attempt = 0; attempt < 200; ++attempt) {
    state ^= state << 13;  // xorshift64
    state ^= state >> 7;
    state ^= state << 17;
    auto port = static_cast<std::uint16_t>(QUIET_PORTS_FIRST + state % QUIET_PORTS_COUNT);
    if (PlainSocket::bindUdp("127.0.0.1", port).valid() && PlainSocket::listenTcp("0.0.0.0", port).valid())
      return port;
  }
  return PlainSocket::bindUdp("127.0.0.1", 0).port();
}

#if defined(_WIN32)
namespace {

// The values of this process's handles, found by asking about each value in
// turn: handles are multiples of 4 and the system gives the lowest free one,
// so past the last handle only a long run of unused values is left. The
// system-wide handle list (NtQuerySystemInformation) is not asked: Wine 8's
// server crashes building it while another process starts.
bool ownHandles(std::vector<HANDLE>& handles) {
  const std::uintptr_t UNUSED_RUN = 4096;  // values past the last handle before the search ends
  handles.clear();
  std::uintptr_t unused = 0;
  for (std::uintptr_t value = 4; unused < UNUSED_RUN; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (GetHandleInformation(handle, &flags)) {
      handles.push_back(handle);
      unused = 0;
    } else {
      ++unused;
    }
  }
  return true;
}

// Wine (8) answers GetProcessHandleCount with 0.
int countOwnHandles() {
  std::vector<HANDLE> handles;
  return ownHandles(handles) ? static_cast<int>(handles.size()) : -1;
}

}  // namespace
#endif

bool socketPortsHeld(std::vector<std::uint16_t>& ports) {
  startSockets();
  std::vector<Native> held;
#if defined(_WIN32)
  std::vector<HANDLE> handles;
  if (!ownHandles(handles)) return false;
  for (HANDLE h : handles) held.push_back(reinterpret_cast<Native>(h));
#else
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return false;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') held.push_back(std::atoi(entry->d_name));
  }
  closedir(listing);
#endif
  ports.clear();
  for (Native candidate : held) {
    sockaddr_in local{};
    Length length = sizeof local;
    if (getsockname(candidate, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        local.sin_family == AF_INET)
      ports.push_back(ntohs(local.sin_port));
  }
  return true;
}

int openDescriptorCount() {
#if defined(_WIN32)
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
  return countOwnHandles();
#else
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count - 1;  // the listing's own descriptor
#endif
}

int threadCount() {
#if defined(_WIN32)
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
#else
  DIR* listing = opendir("/proc/self/task");
  if (!listing) return -1;
  int count = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(listing);
  return count;
#endif
}

double processCpuMilliseconds() {
#if defined(_WIN32)
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 10000.0;  // 100 ns units
#else
  timespec t;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
}

void sleepMilliseconds(int ms) {
  if (ms <= 0) return;
#if defined(_WIN32)
  Sleep(static_cast<DWORD>(ms));
#else
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
#endif
}

bool underWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

}  // namespace testhost
