// The platform layer on BSD sockets and pthreads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "net/platform.h"

namespace scriptsock::platform {
namespace {

int fd(Descriptor socket) { return static_cast<int>(socket); }

sockaddr_in toSockaddr(const Address& address) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(address.port);
  std::memcpy(&s.sin_addr, address.ip, 4);
  return s;
}

Address fromSockaddr(const sockaddr_in& s) {
  Address a{};
  std::memcpy(a.ip, &s.sin_addr, 4);
  a.port = ntohs(s.sin_port);
  return a;
}

ip_mreq toMreq(const Membership& membership) {
  ip_mreq m{};
  std::memcpy(&m.imr_multiaddr, membership.group, 4);
  std::memcpy(&m.imr_interface, membership.localInterface, 4);
  return m;
}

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

Descriptor openSocket(SocketKind kind) {
  int s =
      kind == SocketKind::STREAM ? socket(AF_INET, SOCK_STREAM, 0) : socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) return NO_DESCRIPTOR;
  // Descriptors must not leak into programs the host starts.
  fcntl(s, F_SETFD, FD_CLOEXEC);
  return static_cast<Descriptor>(s);
}

bool bindTo(Descriptor socket, const Address& local) {
  sockaddr_in s = toSockaddr(local);
  return bind(fd(socket), reinterpret_cast<sockaddr*>(&s), sizeof s) == 0;
}

bool connectTo(Descriptor socket, const Address& remote) {
  sockaddr_in s = toSockaddr(remote);
  int rc;
  do rc = connect(fd(socket), reinterpret_cast<sockaddr*>(&s), sizeof s);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool listenOn(Descriptor socket, int backlog) { return listen(fd(socket), backlog) == 0; }

Descriptor acceptConnection(Descriptor listener) {
  int s = accept(fd(listener), nullptr, nullptr);
  if (s < 0) return NO_DESCRIPTOR;
  fcntl(s, F_SETFD, FD_CLOEXEC);
  return static_cast<Descriptor>(s);
}

void setBlocking(Descriptor socket, bool blocking) {
  int flags = fcntl(fd(socket), F_GETFL, 0);
  if (flags < 0) return;
  fcntl(fd(socket), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

void ignoreUnreachableReports(Descriptor) {}  // unconnected datagram sockets never see them here

bool setMulticastLoop(Descriptor socket, bool enabled) {
  int value = enabled ? 1 : 0;
  return setsockopt(fd(socket), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) == 0;
}

bool joinGroup(Descriptor socket, const Membership& membership) {
  ip_mreq m = toMreq(membership);
  return setsockopt(fd(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

void dropGroup(Descriptor socket, const Membership& membership) {
  ip_mreq m = toMreq(membership);
  setsockopt(fd(socket), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
}

// Closing does not end a receive blocked on the descriptor here; on Linux a
// shutdown does, for streams and unconnected datagram sockets alike (the
// latter answer ENOTCONN, but wake their receivers all the same).
void wakeReceiver(Descriptor socket, SocketKind) { shutdown(fd(socket), SHUT_RDWR); }

void closeSocket(Descriptor socket) { close(fd(socket)); }

Received receiveFrom(Descriptor socket, std::uint8_t* area, std::size_t length) {
  sockaddr_in sender{};
  iovec part{area, length};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t n;
  do n = recvmsg(fd(socket), &message, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return {ReceiveStatus::FAILED, 0, {}};
  // A datagram cut to fit is dropped whole, as Windows Sockets does.
  if (message.msg_flags & MSG_TRUNC) return {ReceiveStatus::OVERSIZED, 0, {}};
  return {ReceiveStatus::DELIVERED, static_cast<std::size_t>(n), fromSockaddr(sender)};
}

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
  sockaddr_in s = toSockaddr(remote);
  ssize_t n;
  do n = sendto(fd(socket), bytes, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&s), sizeof s);
  while (n < 0 && errno == EINTR);
  return n;
}

bool lookUpName(const char* name, std::uint8_t ip[4]) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(ip, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
  freeaddrinfo(found);
  return true;
}

void parseDotted(const char* text, std::uint8_t ip[4]) {
  in_addr_t a = inet_addr(text);
  std::memcpy(ip, &a, 4);
}

bool localHostName(char* name, std::size_t size) {
  if (!servicesStarted || gethostname(name, size) != 0) return false;
  // A name cut to fit is a failure, as it is on Windows.
  return std::memchr(name, '\0', size) != nullptr;
}

bool peerAddress(Descriptor socket, Address& peer) {
  sockaddr_in s{};
  socklen_t length = sizeof s;
  if (getpeername(fd(socket), reinterpret_cast<sockaddr*>(&s), &length) != 0 || s.sin_family != AF_INET)
    return false;
  peer = fromSockaddr(s);
  return true;
}

namespace {

bool interfaceUp(const std::string& name) {
  std::ifstream flags("/sys/class/net/" + name + "/flags");
  unsigned long value = 0;
  return static_cast<bool>(flags >> std::hex >> value) && (value & IFF_UP) != 0;
}

}  // namespace

// Connected when a default route leads out through an interface that is up
// and is not loopback.
bool internetConnected() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // the column names
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string name, destination;
    unsigned long mask = 1;
    std::string gateway, flags, refs, use, metric, maskText;
    if (!(fields >> name >> destination >> gateway >> flags >> refs >> use >> metric >> maskText)) continue;
    mask = std::stoul(maskText, nullptr, 16);
    if (destination == "00000000" && mask == 0 && name != "lo" && interfaceUp(name)) return true;
  }
  return false;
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

}  // namespace scriptsock::platform
