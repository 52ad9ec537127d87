// The platform layer on BSD sockets and pthreads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "net/bsd_address.h"
#include "net/platform.h"
#include "util/route_table.h"

namespace scriptsock::platform {
namespace {

int fd(Descriptor socket) { return static_cast<int>(socket); }

template <typename T>
T& as(unsigned char* storage) {
  static_assert(sizeof(T) <= 64, "platform object outgrows its storage");
  return *reinterpret_cast<T*>(storage);
}

}  // namespace

// ---- sockets -------------------------------------------------------------

namespace {
bool servicesStarted = false;
}

// BSD sockets need no start-up; the flag keeps the local-host answer the
// same as on Windows, where it needs one.
void startSocketServices() { servicesStarted = true; }

// Descriptors must not leak into programs the host starts: close-on-exec is
// set as they are made, so that no other thread's fork and exec comes between.
Descriptor openSocket(SocketKind kind, Family family) {
  const int domain = family == Family::IPV6 ? AF_INET6 : AF_INET;
  int s = kind == SocketKind::STREAM ? socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)
                                     : socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  return s < 0 ? NO_DESCRIPTOR : static_cast<Descriptor>(s);
}

bool bindTo(Descriptor socket, const Address& local) {
  NativeAddress s = toNative(local);
  return bind(fd(socket), s.get(), s.length) == 0;
}

namespace {

// An interrupted connect goes on in the background; calling connect again
// would answer EALREADY, or EISCONN once it completed. Wait for the outcome
// instead (no limit beyond the system's own connect time-out) and read it.
bool finishInterruptedConnect(Descriptor socket) {
  pollfd p{fd(socket), POLLOUT, 0};
  int ready;
  do ready = poll(&p, 1, -1);
  while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  return ready > 0 && getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

bool connectTo(Descriptor socket, const Address& remote) {
  NativeAddress s = toNative(remote);
  if (connect(fd(socket), s.get(), s.length) == 0) return true;
  return errno == EINTR && finishInterruptedConnect(socket);
}

bool listenOn(Descriptor socket, int backlog) { return listen(fd(socket), backlog) == 0; }

Descriptor acceptConnection(Descriptor listener) {
  // Without SOCK_NONBLOCK the connection blocks: accept4 sets its flags
  // from these alone, not from the listener's.
  int s = accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? NO_DESCRIPTOR : static_cast<Descriptor>(s);
}

void setBlocking(Descriptor socket, bool blocking) {
  int flags = fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd(socket), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void ignoreUnreachableReports(Descriptor) {}  // unconnected datagram sockets never see them here

namespace {
bool setFlag(Descriptor socket, int level, int name, bool enabled) {
  int value = enabled ? 1 : 0;
  return setsockopt(fd(socket), level, name, &value, sizeof value) == 0;
}

bool changeMembership(Descriptor socket, const Membership& membership, bool join) {
  if (membership.family == Family::IPV6) {
    ipv6_mreq m = toMreq6(membership);
    return setsockopt(fd(socket), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP, &m, sizeof m) == 0;
  }
  ip_mreq m = toMreq(membership);
  return setsockopt(fd(socket), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}
}  // namespace

bool setIpv6Only(Descriptor socket, bool only) { return setFlag(socket, IPPROTO_IPV6, IPV6_V6ONLY, only); }

bool setMulticastLoop(Descriptor socket, Family family, bool enabled) {
  if (family == Family::IPV6) return setFlag(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, enabled);
  return setFlag(socket, IPPROTO_IP, IP_MULTICAST_LOOP, enabled);
}

bool joinGroup(Descriptor socket, const Membership& membership, Failure& failure) {
  if (changeMembership(socket, membership, true)) return true;
  // With no interface named, the route to the group picks one: ENODEV when none does.
  failure = errno == ENODEV ? Failure::NO_MULTICAST_ROUTE : lastFailure();
  return false;
}

void dropGroup(Descriptor socket, const Membership& membership) {
  changeMembership(socket, membership, false);
}

// Closing does not end a receive blocked on the descriptor here; on Linux a
// shutdown does, for streams and unconnected datagram sockets alike (the
// latter answer ENOTCONN, but wake their receivers all the same).
void wakeReceiver(Descriptor socket, SocketKind) { shutdown(fd(socket), SHUT_RDWR); }

void closeSocket(Descriptor socket) { close(fd(socket)); }

Descriptor openSpare() {
  int s = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return s < 0 ? NO_DESCRIPTOR : static_cast<Descriptor>(s);
}

Received receiveFrom(Descriptor socket, std::uint8_t* area, std::size_t length) {
  sockaddr_storage sender{};
  iovec part{area, length};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n;
  do n = recvmsg(fd(socket), &message, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {ReceiveStatus::FAILED, 0, {}, lastFailure()};
  // A datagram cut to fit is dropped whole, as Windows Sockets does.
  if (message.msg_flags & MSG_TRUNC) return {ReceiveStatus::OVERSIZED, 0, {}, Failure::MESSAGE_TOO_LONG};
  return {ReceiveStatus::DELIVERED, static_cast<std::size_t>(n), fromNative(sender), Failure::NONE};
}

std::size_t receiveDatagrams(Descriptor socket, std::uint8_t* areas, std::size_t length, Received* results,
                             std::size_t count, bool wait) {
  // On the reader thread's small stack: about 3 KiB.
  if (count > MOST_DATAGRAMS_PER_CALL) count = MOST_DATAGRAMS_PER_CALL;
  mmsghdr messages[MOST_DATAGRAMS_PER_CALL];
  iovec parts[MOST_DATAGRAMS_PER_CALL];
  sockaddr_storage senders[MOST_DATAGRAMS_PER_CALL];
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = {areas + i * length, length};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do
    n = recvmmsg(fd(socket), messages, static_cast<unsigned>(count), wait ? MSG_WAITFORONE : MSG_DONTWAIT,
                 nullptr);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    bool nothing = n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    results[0] = {nothing ? ReceiveStatus::NOTHING : ReceiveStatus::FAILED,
                  0,
                  {},
                  nothing ? Failure::NONE : lastFailure()};
    return 0;
  }
  for (int i = 0; i < n; ++i) {
    // A datagram cut to fit is dropped whole, as Windows Sockets does.
    if (messages[i].msg_hdr.msg_flags & MSG_TRUNC)
      results[i] = {ReceiveStatus::OVERSIZED, 0, {}, Failure::MESSAGE_TOO_LONG};
    else
      results[i] = {ReceiveStatus::DELIVERED, messages[i].msg_len, fromNative(senders[i]), Failure::NONE};
  }
  return static_cast<std::size_t>(n);
}

std::size_t datagramsPerCall() { return MOST_DATAGRAMS_PER_CALL; }

std::uint64_t lookBeforeSleepMicroseconds() { return 50; }

bool waitReadable(Descriptor socket, int timeoutMs) {
  pollfd p{fd(socket), POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

long pendingBytes(Descriptor socket, SocketKind kind) {
  int count = 0;
  if (ioctl(fd(socket), FIONREAD, &count) != 0) return -1;
  if (count == 0 && kind == SocketKind::DATAGRAM && waitReadable(socket, 0)) return 1;
  return count;
}

long sendSome(Descriptor socket, const std::uint8_t* bytes, std::size_t count) {
  ssize_t n;
  do n = send(fd(socket), bytes, count, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n;
}

long sendTo(Descriptor socket, const std::uint8_t* bytes, std::size_t count, const Address& remote) {
  NativeAddress s = toNative(remote);
  ssize_t n;
  do n = sendto(fd(socket), bytes, count, MSG_NOSIGNAL, s.get(), s.length);
  while (n < 0 && errno == EINTR);
  return n;
}

long sendNow(Descriptor socket, const std::uint8_t* bytes, std::size_t count) {
  ssize_t n;
  do n = send(fd(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

long sendWithin(Descriptor socket, const std::uint8_t* bytes, std::size_t count, int timeoutMs) {
  pollfd p{fd(socket), POLLOUT, 0};
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  return sendNow(socket, bytes, count);  // an error waiting there shows in the send
}

bool shutdownSending(Descriptor socket) { return shutdown(fd(socket), SHUT_WR) == 0; }

// ---- failures and socket options -------------------------------------------

Failure lastFailure() {
  switch (errno) {
    case ECONNREFUSED:
      return Failure::CONNECTION_REFUSED;
    case ETIMEDOUT:
    case EAGAIN:  // a send that ran out of its time limit
      return Failure::TIMED_OUT;
    case EADDRINUSE:
      return Failure::ADDRESS_IN_USE;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return Failure::HOST_UNREACHABLE;
    case ENETUNREACH:
    case ENETDOWN:
      return Failure::NETWORK_UNREACHABLE;
    case ECONNRESET:
    case ECONNABORTED:
      return Failure::CONNECTION_RESET;
    case EPIPE:
      return Failure::CLOSED_BY_PEER;
    case EMSGSIZE:
      return Failure::MESSAGE_TOO_LONG;
    case ENOMEM:
    case ENOBUFS:
      return Failure::OUT_OF_MEMORY;
    case EMFILE:
    case ENFILE:
      return Failure::TOO_MANY_OPEN_FILES;
    default:
      return Failure::OTHER;
  }
}

ConnectStep beginConnect(Descriptor socket, const Address& remote, Failure& failure) {
  setBlocking(socket, false);
  NativeAddress s = toNative(remote);
  if (connect(fd(socket), s.get(), s.length) == 0) return ConnectStep::CONNECTED;
  if (errno == EINPROGRESS || errno == EINTR) return ConnectStep::PENDING;
  failure = lastFailure();
  return ConnectStep::FAILED;
}

// Waits at most waitMs in all, signals or not, for a connect under way to
// end; then reads the first ended one's outcome.
ConnectStep continueConnects(const Descriptor* sockets, std::size_t count, int waitMs, std::size_t& ended,
                             Failure& failure) {
  pollfd p[MOST_CONNECTS];
  for (std::size_t i = 0; i < count; ++i) p[i] = pollfd{fd(sockets[i]), POLLOUT, 0};
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int ready;
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
    int left = spent >= waitMs ? 0 : static_cast<int>(waitMs - spent);
    ready = poll(p, static_cast<nfds_t>(count), left);
    if (ready >= 0 || errno != EINTR) break;
  }
  if (ready == 0) return ConnectStep::PENDING;
  ended = count;
  if (ready < 0) {
    failure = lastFailure();
    return ConnectStep::FAILED;
  }
  ended = 0;
  while (ended < count && p[ended].revents == 0) ++ended;
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(fd(sockets[ended]), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    failure = lastFailure();
    return ConnectStep::FAILED;
  }
  if (error == 0) return ConnectStep::CONNECTED;
  errno = error;
  failure = lastFailure();
  return ConnectStep::FAILED;
}

bool localAddress(Descriptor socket, Address& local) {
  return queryAddress<socklen_t>(getsockname, fd(socket), local);
}

// Here the option only lets a bind pass while connections of an earlier
// listener wait out TIME_WAIT; two live listeners still cannot share a port.
void allowRestartOnPort(Descriptor listener) { setFlag(listener, SOL_SOCKET, SO_REUSEADDR, true); }

// On Linux every datagram socket bound to the port with this option set gets
// its own copy of each multicast datagram.
bool sharePort(Descriptor socket) { return setFlag(socket, SOL_SOCKET, SO_REUSEADDR, true); }

bool setNoDelay(Descriptor socket, bool enabled) {
  return setFlag(socket, IPPROTO_TCP, TCP_NODELAY, enabled);
}

bool setKeepAlive(Descriptor socket, bool enabled) {
  return setFlag(socket, SOL_SOCKET, SO_KEEPALIVE, enabled);
}

bool setMulticastTtl(Descriptor socket, Family family, int ttl) {
  int value = ttl;
  if (family == Family::IPV6)
    return setsockopt(fd(socket), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &value, sizeof value) == 0;
  return setsockopt(fd(socket), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) == 0;
}

bool setBroadcast(Descriptor socket, bool enabled) {
  return setFlag(socket, SOL_SOCKET, SO_BROADCAST, enabled);
}

bool setSendTimeout(Descriptor socket, std::uint32_t milliseconds) {
  timeval limit{static_cast<time_t>(milliseconds / 1000),
                static_cast<suseconds_t>(milliseconds % 1000) * 1000};
  return setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

// Linux doubles what it is given, and caps it at its own maximum.
void holdReceived(Descriptor socket, std::size_t bytes) {
  int held = 0;
  socklen_t length = sizeof held;
  if (getsockopt(fd(socket), SOL_SOCKET, SO_RCVBUF, &held, &length) == 0 &&
      static_cast<std::size_t>(held) >= bytes)
    return;
  int wanted = static_cast<int>(bytes);
  setsockopt(fd(socket), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

std::size_t lookUpAddresses(const char* name, Address* found, std::size_t capacity) {
  return listAddresses(name, found, capacity);
}

void parseDotted(const char* text, std::uint8_t ip[4]) {
  in_addr_t a = inet_addr(text);
  std::memcpy(ip, &a, 4);
}

bool interfaceIndex(const char* name, std::uint32_t& index) {
  index = if_nametoindex(name);
  return index != 0;
}

bool interfaceExists(std::uint32_t index) {
  char name[IF_NAMESIZE];
  return if_indextoname(index, name) != nullptr;
}

bool localHostName(char* name, std::size_t size) {
  if (!servicesStarted || gethostname(name, size) != 0) return false;
  // A name cut to fit is a failure, as it is on Windows.
  return std::memchr(name, '\0', size) != nullptr;
}

bool peerAddress(Descriptor socket, Address& peer) {
  return queryAddress<socklen_t>(getpeername, fd(socket), peer);
}

namespace {

// A route table larger than this is not read (a machine has a handful of routes).
constexpr std::size_t MAX_ROUTE_TEXT = 16 * 1024 * 1024;

// The whole of a small system file, in memory from malloc (the caller frees
// it); null when it cannot be read. Such files report no size: read to the end.
char* readWholeFile(const char* path, std::size_t& length) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return nullptr;
  char* text = nullptr;
  std::size_t capacity = 0;
  length = 0;
  bool complete = false;
  for (;;) {
    if (length == capacity) {
      std::size_t grown = capacity == 0 ? 4096 : capacity * 2;
      char* larger = grown <= MAX_ROUTE_TEXT ? static_cast<char*>(std::realloc(text, grown)) : nullptr;
      if (larger == nullptr) break;  // too large, or out of memory
      text = larger;
      capacity = grown;
    }
    ssize_t n = read(file, text + length, capacity - length);
    if (n > 0) {
      length += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      complete = n == 0;
      break;
    }
  }
  close(file);
  if (complete) return text;
  std::free(text);
  return nullptr;
}

bool interfaceUp(const char* name) {
  char path[64];
  std::snprintf(path, sizeof path, "/sys/class/net/%s/flags", name);
  int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char text[32];
  ssize_t n;
  do n = read(file, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  close(file);
  if (n <= 0) return false;
  text[n] = '\0';
  char* end = nullptr;
  unsigned long flags = std::strtoul(text, &end, 16);  // "0x1003"
  return end != text && (flags & IFF_UP) != 0;
}

// Whether the route table in that file holds a default route, by its parser.
bool tableHasDefault(const char* path, bool (*parser)(const char*, std::size_t, InterfaceCheck) noexcept) {
  std::size_t length = 0;
  char* routes = readWholeFile(path, length);
  if (routes == nullptr) return false;
  bool found = parser(routes, length, interfaceUp);
  std::free(routes);
  return found;
}

}  // namespace

// Connected when a default route, IPv4 or IPv6, leads out through an
// interface that is up and is not loopback.
bool internetConnected() {
  return tableHasDefault("/proc/net/route", hasDefaultRoute) ||
         tableHasDefault("/proc/net/ipv6_route", hasDefaultIpv6Route);
}

// ---- waiting on many sockets --------------------------------------------

bool openWake(Wake& wake) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  wake.receiver = static_cast<Descriptor>(ends[0]);
  wake.sender = static_cast<Descriptor>(ends[1]);
  return true;
}

void closeWake(Wake& wake) {
  if (wake.receiver != NO_DESCRIPTOR) close(fd(wake.receiver));
  if (wake.sender != NO_DESCRIPTOR) close(fd(wake.sender));
  wake = Wake{};
}

// A full pipe is woken already.
void wake(const Wake& wake) {
  const char byte = 1;
  ssize_t n;
  do n = write(fd(wake.sender), &byte, 1);
  while (n < 0 && errno == EINTR);
}

void clearWake(const Wake& wake) {
  char bytes[64];
  ssize_t n;
  do n = read(fd(wake.receiver), bytes, sizeof bytes);
  while (n > 0 || (n < 0 && errno == EINTR));
}

// ---- the watch set: epoll, whose list the kernel keeps between waits ----

namespace {
constexpr std::uint64_t WAKE_KEY = ~std::uint64_t{0};

std::uint32_t epollEvents(std::uint8_t interest) {
  return ((interest & READABLE) != 0 ? EPOLLIN : 0u) | ((interest & WRITABLE) != 0 ? EPOLLOUT : 0u);
}

std::uint8_t readyBits(std::uint32_t events, std::uint8_t interest) {
  std::uint8_t ready = 0;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0) ready |= READABLE;
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) ready |= WRITABLE;
  return ready & interest;
}
}  // namespace

struct WatchSet::State {
  int epoll = -1;
  int wake = -1;                        // the wake's descriptor, once watched
  std::vector<std::uint8_t> interests;  // by key
  std::vector<epoll_event> events;
};

WatchSet::WatchSet() : state_(nullptr) {}

WatchSet::~WatchSet() { clear(); }

void WatchSet::clear() {
  if (state_ == nullptr) return;
  if (state_->epoll >= 0) close(state_->epoll);
  delete state_;
  state_ = nullptr;
}

// Made on first use, so that a library that never waits makes no epoll.
bool WatchSet::started() {
  if (state_ == nullptr) {
    state_ = new (std::nothrow) State;
    if (state_ == nullptr) return false;
    state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  }
  return state_->epoll >= 0;
}

bool WatchSet::watch(std::uint32_t key, Descriptor socket, std::uint8_t interest) {
  if (!started()) return false;
  State& set = *state_;
  std::uint8_t was = key < set.interests.size() ? set.interests[key] : std::uint8_t{NO_INTEREST};
  if (was == interest) return true;
  if (key >= set.interests.size()) {
    try {
      set.interests.resize(std::size_t{key} + 1, NO_INTEREST);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  epoll_event event{};
  event.events = epollEvents(interest);
  event.data.u64 = key;
  int op = was == NO_INTEREST ? EPOLL_CTL_ADD : interest == NO_INTEREST ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  int done = epoll_ctl(set.epoll, op, fd(socket), &event);
  // A descriptor closed while watched left the list by itself; one of the
  // same number may still be there under another key.
  if (done != 0 && op == EPOLL_CTL_ADD && errno == EEXIST)
    done = epoll_ctl(set.epoll, EPOLL_CTL_MOD, fd(socket), &event);
  if (done != 0 && op != EPOLL_CTL_DEL) return false;
  set.interests[key] = interest;
  return true;
}

WaitOutcome WatchSet::wait(const Wake& wake, int timeoutMs, WatchEvent* events, std::size_t capacity,
                           std::size_t& count) {
  count = 0;
  if (!started()) return WaitOutcome::FAILED;
  State& set = *state_;
  if (wake.receiver != NO_DESCRIPTOR && fd(wake.receiver) != set.wake) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_KEY;
    if (epoll_ctl(set.epoll, EPOLL_CTL_ADD, fd(wake.receiver), &event) == 0 || errno == EEXIST)
      set.wake = fd(wake.receiver);
  }
  try {
    set.events.resize(capacity + 1);  // room for the wake beside them
  } catch (const std::bad_alloc&) {
    return WaitOutcome::FAILED;
  }
  int found = epoll_wait(set.epoll, set.events.data(), static_cast<int>(set.events.size()),
                         timeoutMs < 0 ? -1 : timeoutMs);
  // An interrupted wait returns as a wake would: the caller looks again.
  if (found < 0) return errno == EINTR ? WaitOutcome::WOKEN : WaitOutcome::FAILED;
  bool woken = false;
  for (int i = 0; i < found; ++i) {
    const epoll_event& event = set.events[static_cast<std::size_t>(i)];
    if (event.data.u64 == WAKE_KEY) {
      woken = true;
      continue;
    }
    auto key = static_cast<std::uint32_t>(event.data.u64);
    std::uint8_t interest = key < set.interests.size() ? set.interests[key] : std::uint8_t{NO_INTEREST};
    std::uint8_t bits = readyBits(event.events, interest);
    if (bits != 0 && count < capacity) events[count++] = {key, bits};
  }
  return woken ? WaitOutcome::WOKEN : WaitOutcome::QUIET;
}

// ---- threads, locks, time -------------------------------------------------

namespace {
struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  pthread_t thread;
};

void* threadMain(void* p) {
  auto* start = static_cast<ThreadStart*>(p);
  start->entry(start->argument);
  return nullptr;
}
}  // namespace

bool startThread(Thread& thread, void (*entry)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument, {}};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, THREAD_STACK_SIZE);  // keeps the default if refused
  int failed = pthread_create(&start->thread, &attributes, threadMain, start);
  pthread_attr_destroy(&attributes);
  if (failed != 0) {
    delete start;
    return false;
  }
  thread.state = start;
  return true;
}

void joinThread(Thread& thread) {
  auto* start = static_cast<ThreadStart*>(thread.state);
  if (start == nullptr) return;
  pthread_join(start->thread, nullptr);
  delete start;
  thread.state = nullptr;
}

void beginUnload() {}  // dlclose and exit hold no lock that a thread's exit needs

Lock::Lock() { pthread_mutex_init(&as<pthread_mutex_t>(storage_), nullptr); }
Lock::~Lock() { pthread_mutex_destroy(&as<pthread_mutex_t>(storage_)); }
void Lock::lock() { pthread_mutex_lock(&as<pthread_mutex_t>(storage_)); }
void Lock::unlock() { pthread_mutex_unlock(&as<pthread_mutex_t>(storage_)); }

Condition::Condition() {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&as<pthread_cond_t>(storage_), &attributes);
  pthread_condattr_destroy(&attributes);
}
Condition::~Condition() { pthread_cond_destroy(&as<pthread_cond_t>(storage_)); }
void Condition::notifyAll() { pthread_cond_broadcast(&as<pthread_cond_t>(storage_)); }

void Condition::waitFor(Lock& lock, int timeoutMs) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += timeoutMs / 1000;
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(&as<pthread_cond_t>(storage_), &as<pthread_mutex_t>(lock.storage_), &until);
}

void sleepMilliseconds(int milliseconds) {
  timespec pause{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

std::uint64_t monotonicMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace scriptsock::platform
