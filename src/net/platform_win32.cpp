// The platform layer on Windows Sockets 2 and the Windows kernel.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>
#include <wininet.h>
#include <iphlpapi.h>

#include <cstring>
#include <new>
#include <vector>

#include "net/bsd_address.h"
#include "net/platform.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_BASE_HANDLE
#define SIO_BASE_HANDLE _WSAIOR(IOC_WS2, 34)
#endif

namespace scriptsock::platform {
namespace {

SOCKET sock(Descriptor socket) { return static_cast<SOCKET>(socket); }

template <typename T>
T& as(unsigned char* storage) {
  static_assert(sizeof(T) <= 64, "platform object outgrows its storage");
  return *reinterpret_cast<T*>(storage);
}

int clampedLength(std::size_t count) { return count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(count); }

// A Windows Sockets code in our words (with the failures, below).
Failure failureOf(int code);

}  // namespace

// ---- sockets -------------------------------------------------------------

namespace {
bool servicesStarted = false;
}

void startSocketServices() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  servicesStarted = true;
}

namespace {

// Sockets must not pass to programs the host starts. The flag keeps them
// from children as they are made (Windows 7 SP1 and later); elsewhere, and
// for accepted sockets, clearing the handle's inherit flag is the documented
// way. (Wine 8 honours the flag but makes accepted sockets inheritable.)
void keepFromChildren(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

// WSA_FLAG_OVERLAPPED as socket() gives it, so that the socket behaves as before.
SOCKET openUninherited(int domain, int type, int protocol) {
  SOCKET s = WSASocketW(domain, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return s;
  s = WSASocketW(domain, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);  // a system without the flag
  if (s != INVALID_SOCKET) keepFromChildren(s);
  return s;
}

}  // namespace

Descriptor openSocket(SocketKind kind, Family family) {
  const int domain = family == Family::IPV6 ? AF_INET6 : AF_INET;
  SOCKET s = kind == SocketKind::STREAM ? openUninherited(domain, SOCK_STREAM, 0)
                                        : openUninherited(domain, SOCK_DGRAM, IPPROTO_UDP);
  return s == INVALID_SOCKET ? NO_DESCRIPTOR : static_cast<Descriptor>(s);
}

bool bindTo(Descriptor socket, const Address& local) {
  NativeAddress s = toNative(local);
  return bind(sock(socket), s.get(), s.length) == 0;
}

bool connectTo(Descriptor socket, const Address& remote) {
  NativeAddress s = toNative(remote);
  return connect(sock(socket), s.get(), s.length) == 0;
}

bool listenOn(Descriptor socket, int backlog) { return listen(sock(socket), backlog) == 0; }

Descriptor acceptConnection(Descriptor listener) {
  SOCKET s = accept(sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return NO_DESCRIPTOR;
  keepFromChildren(s);
  setBlocking(static_cast<Descriptor>(s), true);  // it comes with the listener's non-blocking mode
  return static_cast<Descriptor>(s);
}

void setBlocking(Descriptor socket, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  ioctlsocket(sock(socket), FIONBIO, &nonBlocking);
}

void ignoreUnreachableReports(Descriptor socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(sock(socket), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

namespace {
bool setDword(Descriptor socket, int level, int name, DWORD value) {
  return setsockopt(sock(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

bool changeMembership(Descriptor socket, const Membership& membership, bool join) {
  if (membership.family == Family::IPV6) {
    ipv6_mreq m = toMreq6(membership);
    return setsockopt(sock(socket), IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                      reinterpret_cast<const char*>(&m), sizeof m) == 0;
  }
  ip_mreq m = toMreq(membership);
  return setsockopt(sock(socket), IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP,
                    reinterpret_cast<const char*>(&m), sizeof m) == 0;
}

bool isMulticastGroup(const Membership& membership) {
  if (membership.family == Family::IPV6) return membership.group[0] == 0xFF;
  return (membership.group[0] & 0xF0) == 0xE0;
}
}  // namespace

// Windows and Wine make IPv6 sockets IPv6 only unless told otherwise.
bool setIpv6Only(Descriptor socket, bool only) { return setDword(socket, IPPROTO_IPV6, IPV6_V6ONLY, only); }

bool setMulticastLoop(Descriptor socket, Family family, bool enabled) {
  if (family == Family::IPV6) return setDword(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, enabled);
  return setDword(socket, IPPROTO_IP, IP_MULTICAST_LOOP, enabled);
}

bool joinGroup(Descriptor socket, const Membership& membership, Failure& failure) {
  if (changeMembership(socket, membership, true)) return true;
  // Wine answers a join with no route to the group WSAEINVAL, as it does an
  // address that is no group: only a real group's refusal means no route.
  int code = WSAGetLastError();
  failure = code == WSAEINVAL && isMulticastGroup(membership) ? Failure::NO_MULTICAST_ROUTE : failureOf(code);
  return false;
}

void dropGroup(Descriptor socket, const Membership& membership) {
  changeMembership(socket, membership, false);
}

// The shutdown makes every later receive fail at once (WSAESHUTDOWN); the
// cancel ends one already blocked (a shutdown alone does not under Wine, for
// streams or datagrams). Closing would too, but would free the handle's
// number while the receiver may still use it.
void wakeReceiver(Descriptor socket, SocketKind) {
  shutdown(sock(socket), SD_BOTH);
  CancelIoEx(reinterpret_cast<HANDLE>(sock(socket)), nullptr);
}

void closeSocket(Descriptor socket) { closesocket(sock(socket)); }

Descriptor openSpare() { return openSocket(SocketKind::DATAGRAM); }

Received receiveFrom(Descriptor socket, std::uint8_t* area, std::size_t length) {
  sockaddr_storage sender{};
  int senderLength = sizeof sender;
  int n = recvfrom(sock(socket), reinterpret_cast<char*>(area), clampedLength(length), 0,
                   reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (n == SOCKET_ERROR) {
    Failure failure = lastFailure();
    return {failure == Failure::MESSAGE_TOO_LONG ? ReceiveStatus::OVERSIZED : ReceiveStatus::FAILED,
            0,
            {},
            failure};
  }
  return {ReceiveStatus::DELIVERED, static_cast<std::size_t>(n), fromNative(sender), Failure::NONE};
}

// One datagram a call: Windows Sockets has no call for several, nor a flag
// for a receive that must not wait, so the socket is asked first. A datagram
// that is there stays until received, so the receive then cannot wait.
std::size_t receiveDatagrams(Descriptor socket, std::uint8_t* areas, std::size_t length, Received* results,
                             std::size_t, bool wait) {
  if (!wait && !waitReadable(socket, 0)) {
    results[0] = {ReceiveStatus::NOTHING, 0, {}, Failure::NONE};
    return 0;
  }
  results[0] = receiveFrom(socket, areas, length);
  return results[0].status == ReceiveStatus::FAILED ? 0 : 1;
}

std::size_t datagramsPerCall() { return 1; }

// Not measured on Windows itself; under Wine each look is a round trip to
// the Wine server, which the peer's calls then queue behind.
std::uint64_t lookBeforeSleepMicroseconds() { return 0; }

bool waitReadable(Descriptor socket, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sock(socket), &readable);
  timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  return select(0, &readable, nullptr, nullptr, &timeout) > 0;
}

long pendingBytes(Descriptor socket, SocketKind kind) {
  u_long count = 0;
  if (ioctlsocket(sock(socket), FIONREAD, &count) != 0) return -1;
  if (count == 0 && kind == SocketKind::DATAGRAM && waitReadable(socket, 0)) return 1;
  return static_cast<long>(count);
}

long sendSome(Descriptor socket, const std::uint8_t* bytes, std::size_t count) {
  return send(sock(socket), reinterpret_cast<const char*>(bytes), clampedLength(count), 0);
}

long sendTo(Descriptor socket, const std::uint8_t* bytes, std::size_t count, const Address& remote) {
  NativeAddress s = toNative(remote);
  return sendto(sock(socket), reinterpret_cast<const char*>(bytes), clampedLength(count), 0, s.get(),
                s.length);
}

// The mode is the socket's, not the call's, hence the round trip on each side.
long sendNow(Descriptor socket, const std::uint8_t* bytes, std::size_t count) {
  setBlocking(socket, false);
  int n = send(sock(socket), reinterpret_cast<const char*>(bytes), clampedLength(count), 0);
  int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  setBlocking(socket, true);
  if (n != SOCKET_ERROR) return n;
  if (error == WSAEWOULDBLOCK) return 0;
  WSASetLastError(error);
  return -1;
}

// A blocking send here takes all its bytes or fails, within the socket's
// send limit: the call runs under a limit of the time left instead.
long sendWithin(Descriptor socket, const std::uint8_t* bytes, std::size_t count, int timeoutMs) {
  DWORD previous = 0;
  int length = sizeof previous;
  getsockopt(sock(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<char*>(&previous), &length);
  DWORD limit = static_cast<DWORD>(timeoutMs);
  setsockopt(sock(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  int n = send(sock(socket), reinterpret_cast<const char*>(bytes), clampedLength(count), 0);
  int error = n == SOCKET_ERROR ? WSAGetLastError() : 0;
  setsockopt(sock(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&previous),
             sizeof previous);
  if (n != SOCKET_ERROR) return n;
  WSASetLastError(error);
  return -1;
}

bool shutdownSending(Descriptor socket) { return shutdown(sock(socket), SD_SEND) == 0; }

// ---- failures and socket options -------------------------------------------

namespace {
Failure failureOf(int code) {
  switch (code) {
    case WSAECONNREFUSED:
      return Failure::CONNECTION_REFUSED;
    case WSAETIMEDOUT:
      return Failure::TIMED_OUT;
    case WSAEADDRINUSE:
      return Failure::ADDRESS_IN_USE;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
      return Failure::HOST_UNREACHABLE;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return Failure::NETWORK_UNREACHABLE;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      return Failure::NAME_NOT_FOUND;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
      return Failure::CONNECTION_RESET;
    case WSAEDISCON:
      return Failure::CLOSED_BY_PEER;
    case WSAEMSGSIZE:
      return Failure::MESSAGE_TOO_LONG;
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
      return Failure::OUT_OF_MEMORY;
    case WSAEMFILE:
      return Failure::TOO_MANY_OPEN_FILES;
    default:
      return Failure::OTHER;
  }
}
}  // namespace

Failure lastFailure() { return failureOf(WSAGetLastError()); }

ConnectStep beginConnect(Descriptor socket, const Address& remote, Failure& failure) {
  setBlocking(socket, false);
  NativeAddress s = toNative(remote);
  if (connect(sock(socket), s.get(), s.length) == 0) return ConnectStep::CONNECTED;
  if (WSAGetLastError() == WSAEWOULDBLOCK) return ConnectStep::PENDING;
  failure = lastFailure();
  return ConnectStep::FAILED;
}

// A failed non-blocking connect shows in select's exception set (WSAPoll
// before Windows 10 2004 never reports it); SO_ERROR then holds its reason.
ConnectStep continueConnects(const Descriptor* sockets, std::size_t count, int waitMs, std::size_t& ended,
                             Failure& failure) {
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (std::size_t i = 0; i < count; ++i) {
    FD_SET(sock(sockets[i]), &writable);
    FD_SET(sock(sockets[i]), &failed);
  }
  timeval timeout{waitMs / 1000, (waitMs % 1000) * 1000};
  int ready = select(0, nullptr, &writable, &failed, &timeout);
  if (ready == 0) return ConnectStep::PENDING;
  ended = count;
  if (ready < 0) {
    failure = lastFailure();
    return ConnectStep::FAILED;
  }
  for (ended = 0; ended < count; ++ended) {
    const SOCKET s = sock(sockets[ended]);
    if (FD_ISSET(s, &failed)) {
      int error = 0;
      int length = sizeof error;
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
      failure = error == 0 ? Failure::OTHER : failureOf(error);
      return ConnectStep::FAILED;
    }
    if (FD_ISSET(s, &writable)) return ConnectStep::CONNECTED;
  }
  failure = Failure::OTHER;  // select counted a socket it did not mark
  return ConnectStep::FAILED;
}

bool localAddress(Descriptor socket, Address& local) {
  return queryAddress<int>(getsockname, sock(socket), local);
}

// Windows' SO_REUSEADDR would let another socket bind a port that a live
// listener holds; a listener there may rebind during TIME_WAIT without it.
void allowRestartOnPort(Descriptor) {}

bool sharePort(Descriptor socket) { return setDword(socket, SOL_SOCKET, SO_REUSEADDR, 1); }

bool setNoDelay(Descriptor socket, bool enabled) {
  return setDword(socket, IPPROTO_TCP, TCP_NODELAY, enabled);
}

bool setKeepAlive(Descriptor socket, bool enabled) {
  return setDword(socket, SOL_SOCKET, SO_KEEPALIVE, enabled);
}

// IP_MULTICAST_LOOP (setMulticastLoop above) acts on the receiving socket
// here, documented so; on POSIX, and under Wine, on the sending one.
bool setMulticastTtl(Descriptor socket, Family family, int ttl) {
  if (family == Family::IPV6)
    return setDword(socket, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, static_cast<DWORD>(ttl));
  return setDword(socket, IPPROTO_IP, IP_MULTICAST_TTL, static_cast<DWORD>(ttl));
}

bool setBroadcast(Descriptor socket, bool enabled) {
  return setDword(socket, SOL_SOCKET, SO_BROADCAST, enabled);
}

// Milliseconds as a DWORD here, not a timeval. Windows documents that after a
// send times out the connection's state is unknown: the script should close it.
bool setSendTimeout(Descriptor socket, std::uint32_t milliseconds) {
  return setDword(socket, SOL_SOCKET, SO_SNDTIMEO, milliseconds);
}

void holdReceived(Descriptor socket, std::size_t bytes) {
  DWORD held = 0;
  int length = sizeof held;
  if (getsockopt(sock(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&held), &length) == 0 &&
      held >= bytes)
    return;
  setDword(socket, SOL_SOCKET, SO_RCVBUF, static_cast<DWORD>(bytes));
}

// getaddrinfo, as on POSIX: gethostbyname knows IPv4 alone and keeps its
// answer in one area per thread.
std::size_t lookUpAddresses(const char* name, Address* found, std::size_t capacity) {
  return listAddresses(name, found, capacity);
}

void parseDotted(const char* text, std::uint8_t ip[4]) {
  unsigned long a = inet_addr(text);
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

// The host or another library may have started the services already; the
// answer follows this library's own start-up all the same.
bool localHostName(char* name, std::size_t size) {
  return servicesStarted && gethostname(name, static_cast<int>(size)) == 0;
}

bool peerAddress(Descriptor socket, Address& peer) {
  return queryAddress<int>(getpeername, sock(socket), peer);
}

namespace {

// An interface that is up and is not loopback.
bool leadsOut(const NET_LUID& interfaceLuid) {
  MIB_IF_ROW2 row{};
  row.InterfaceLuid = interfaceLuid;
  return GetIfEntry2(&row) == NO_ERROR && row.Type != IF_TYPE_SOFTWARE_LOOPBACK &&
         row.OperStatus == IfOperStatusUp;
}

// The system's IPv6 routes to ::/0. (Wine 8 lists no IPv6 routes at all.)
bool ipv6DefaultRoute() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_INET6, &table) != NO_ERROR) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& route = table->Table[i];
    found = route.DestinationPrefix.PrefixLength == 0 && leadsOut(route.InterfaceLuid);
  }
  FreeMibTable(table);
  return found;
}

}  // namespace

// The system's own connected state, which IPv4 alone has always decided,
// or else a default IPv6 route.
bool internetConnected() {
  DWORD flags = 0;
  return InternetGetConnectedState(&flags, 0) != FALSE || ipv6DefaultRoute();
}

// ---- waiting on many sockets --------------------------------------------

// The wake is a completion port: the watch set waits on the wake's port (see
// below), and each wake is one packet posted to it, which that wait takes.
bool openWake(Wake& wake) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return false;
  wake.receiver = wake.sender = reinterpret_cast<Descriptor>(port);
  return true;
}

void closeWake(Wake& wake) {
  if (wake.receiver != NO_DESCRIPTOR) CloseHandle(reinterpret_cast<HANDLE>(wake.receiver));
  wake = Wake{};
}

// A packet without a block of ours is a wake.
void wake(const Wake& wake) {
  PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(wake.sender), 0, 0, nullptr);
}

// The wait that a wake ends takes its packet.
void clearWake(const Wake&) {}

// ---- the watch set: one poll of the ancillary function driver per socket ----

// WSAPoll asks about every socket on each call, which under Wine is a long
// trip through its server (about 0.3 s for 10,000). Instead each watched
// socket has one poll of its own under way, made through the driver that
// Windows Sockets and Wine's sockets are both built on, and finished polls
// arrive on a completion port: a wait costs what is ready. A finished poll is
// made again at the next wait, so that a socket still ready is reported
// again, as a level-triggered poll would.
namespace {

constexpr ULONG IOCTL_AFD_POLL = 0x00012024;
constexpr ULONG AFD_POLL_RECEIVE = 0x0001, AFD_POLL_SEND = 0x0004, AFD_POLL_DISCONNECT = 0x0008,
                AFD_POLL_ABORT = 0x0010, AFD_POLL_LOCAL_CLOSE = 0x0020, AFD_POLL_ACCEPT = 0x0080,
                AFD_POLL_CONNECT_FAIL = 0x0100;
constexpr ULONG AFD_READABLE = AFD_POLL_RECEIVE | AFD_POLL_ACCEPT | AFD_POLL_DISCONNECT | AFD_POLL_ABORT |
                               AFD_POLL_LOCAL_CLOSE | AFD_POLL_CONNECT_FAIL;
constexpr ULONG AFD_WRITABLE = AFD_POLL_SEND | AFD_POLL_CONNECT_FAIL | AFD_POLL_ABORT | AFD_POLL_DISCONNECT;
constexpr LONG STATUS_IS_PENDING = 0x103;
constexpr std::size_t MOST_COMPLETIONS = 256;
constexpr int CANCEL_DRAIN_MS = 2000;  // for the polls still under way when the set ends

struct PollHandle {
  HANDLE handle;
  ULONG events;
  LONG status;
};
struct PollRequest {
  LARGE_INTEGER timeout;
  ULONG count;
  ULONG exclusive;
  PollHandle handles[1];
};
struct PollStatus {  // the I/O status block
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
using DeviceControl = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, PollStatus*, ULONG, void*, ULONG, void*,
                                    ULONG);

ULONG afdEvents(std::uint8_t interest) {
  return ((interest & READABLE) != 0 ? AFD_READABLE : 0) | ((interest & WRITABLE) != 0 ? AFD_WRITABLE : 0);
}

std::uint8_t readyBits(ULONG events, std::uint8_t interest) {
  std::uint8_t ready = 0;
  if ((events & AFD_READABLE) != 0) ready |= READABLE;
  if ((events & AFD_WRITABLE) != 0) ready |= WRITABLE;
  return ready & interest;
}

// One watched socket. Its address is the poll's context and its status block
// the system writes: it stays put, and ends only when no poll is under way.
struct Watched {
  PollStatus io{};
  PollRequest request{};
  SOCKET socket = INVALID_SOCKET;
  std::uint32_t key = 0;
  std::uint8_t interest = NO_INTEREST;
  bool polling = false;  // a poll is under way: its completion will come
  bool queued = false;   // to be polled at the next wait
  bool left = false;     // no longer watched: ends once no poll is under way
};

// The socket the driver sees: an installed layer may wrap ours.
SOCKET baseSocket(SOCKET socket) {
  SOCKET base = INVALID_SOCKET;
  DWORD bytes = 0;
  if (WSAIoctl(socket, SIO_BASE_HANDLE, nullptr, 0, &base, sizeof base, &bytes, nullptr, nullptr) != 0 ||
      base == INVALID_SOCKET)
    return socket;
  return base;
}

}  // namespace

struct WatchSet::State {
  HANDLE port = nullptr;
  SOCKET carrier = INVALID_SOCKET;  // the handle every poll is made on, tied to the port
  DeviceControl control = nullptr;
  std::vector<Watched*> byKey;
  std::vector<Watched*> toPoll;
  bool ownsPort = false;  // not the wake's
  std::size_t polling = 0;
  OVERLAPPED_ENTRY done[MOST_COMPLETIONS];
};

namespace {

void queueForPoll(WatchSet::State& set, Watched& watched) {
  if (watched.queued) return;
  set.toPoll.push_back(&watched);  // room kept by watch()
  watched.queued = true;
}

// False when the driver refuses: the socket is then not watched.
bool startPoll(WatchSet::State& set, Watched& watched) {
  watched.request.timeout.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
  watched.request.count = 1;
  watched.request.exclusive = FALSE;
  watched.request.handles[0] = {reinterpret_cast<HANDLE>(watched.socket), afdEvents(watched.interest), 0};
  watched.io.status = STATUS_IS_PENDING;
  LONG status = set.control(reinterpret_cast<HANDLE>(set.carrier), nullptr, nullptr, &watched, &watched.io,
                            IOCTL_AFD_POLL, &watched.request, sizeof watched.request, &watched.request,
                            sizeof watched.request);
  if (status != STATUS_IS_PENDING && status < 0) return false;
  watched.polling = true;
  ++set.polling;
  return true;
}

void cancelPoll(WatchSet::State& set, Watched& watched) {
  if (watched.polling)
    CancelIoEx(reinterpret_cast<HANDLE>(set.carrier), reinterpret_cast<OVERLAPPED*>(&watched.io));
}

void endIfIdle(Watched* watched) {
  if (watched->left && !watched->polling && !watched->queued) delete watched;
}

bool heldByKey(const WatchSet::State& set, const Watched* watched) {
  return watched->key < set.byKey.size() && set.byKey[watched->key] == watched;
}

void startQueuedPolls(WatchSet::State& set) {
  for (Watched* watched : set.toPoll) {
    watched->queued = false;
    if (!watched->left && !watched->polling && watched->interest != NO_INTEREST) startPoll(set, *watched);
    endIfIdle(watched);
  }
  set.toPoll.clear();
}

}  // namespace

WatchSet::WatchSet() : state_(nullptr) {}

WatchSet::~WatchSet() { clear(); }

// The port and the socket the polls are made on come with the first wait,
// which may bring a wake whose port the set is to use.
bool WatchSet::started() {
  if (state_ == nullptr) state_ = new (std::nothrow) State;
  return state_ != nullptr;
}

namespace {

bool bindPort(WatchSet::State& set, const Wake& wake) {
  if (set.port != nullptr) return true;
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  set.control = ntdll == nullptr ? nullptr
                                 : reinterpret_cast<DeviceControl>(reinterpret_cast<void*>(
                                       GetProcAddress(ntdll, "NtDeviceIoControlFile")));
  if (set.control == nullptr) return false;
  if (set.carrier == INVALID_SOCKET) set.carrier = sock(openSocket(SocketKind::DATAGRAM));
  if (set.carrier == INVALID_SOCKET) return false;
  HANDLE port = wake.receiver != NO_DESCRIPTOR ? reinterpret_cast<HANDLE>(wake.receiver)
                                               : CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return false;
  if (CreateIoCompletionPort(reinterpret_cast<HANDLE>(set.carrier), port, 0, 0) == nullptr) {
    if (wake.receiver == NO_DESCRIPTOR) CloseHandle(port);
    return false;
  }
  set.port = port;
  set.ownsPort = wake.receiver == NO_DESCRIPTOR;
  return true;
}

}  // namespace

// Polls still under way are cancelled and their completions awaited before
// their blocks are released: the system writes into them as they end.
void WatchSet::clear() {
  if (state_ == nullptr) return;
  State& set = *state_;
  if (set.port != nullptr) {
    for (Watched* watched : set.byKey)
      if (watched != nullptr) {
        watched->left = true;
        cancelPoll(set, *watched);
      }
    for (Watched* watched : set.toPoll) {
      watched->queued = false;
      if (!heldByKey(set, watched) && !watched->polling) delete watched;
    }
    set.toPoll.clear();
    const std::uint64_t until = monotonicMicroseconds() + CANCEL_DRAIN_MS * 1000ull;
    while (set.polling > 0 && monotonicMicroseconds() < until) {
      ULONG got = 0;
      if (!GetQueuedCompletionStatusEx(set.port, set.done, MOST_COMPLETIONS, &got, 100, FALSE)) continue;
      for (ULONG i = 0; i < got; ++i) {
        auto* watched = reinterpret_cast<Watched*>(set.done[i].lpOverlapped);
        if (watched == nullptr) continue;  // a wake
        watched->polling = false;
        --set.polling;
        if (!heldByKey(set, watched)) delete watched;
      }
    }
    if (set.polling > 0) return;  // a block the system may still write is never released
    for (Watched* watched : set.byKey) delete watched;
    if (set.ownsPort) CloseHandle(set.port);
  } else {
    for (Watched* watched : set.byKey) delete watched;
  }
  if (set.carrier != INVALID_SOCKET) closesocket(set.carrier);
  delete state_;
  state_ = nullptr;
}

bool WatchSet::watch(std::uint32_t key, Descriptor socket, std::uint8_t interest) {
  if (!started()) return false;
  State& set = *state_;
  Watched* watched = key < set.byKey.size() ? set.byKey[key] : nullptr;
  if (interest == NO_INTEREST) {
    if (watched == nullptr) return true;
    set.byKey[key] = nullptr;
    watched->left = true;
    cancelPoll(set, *watched);
    endIfIdle(watched);
    return true;
  }
  if (watched == nullptr) {
    try {
      if (key >= set.byKey.size()) set.byKey.resize(std::size_t{key} + 1, nullptr);
      set.toPoll.reserve(set.byKey.size());
    } catch (const std::bad_alloc&) {
      return false;
    }
    watched = new (std::nothrow) Watched;
    if (watched == nullptr) return false;
    watched->socket = baseSocket(sock(socket));
    watched->key = key;
    set.byKey[key] = watched;
  }
  if (watched->interest == interest) return true;
  watched->interest = interest;
  // A poll under way for the old interest comes back cancelled, and is made
  // again with the new one.
  if (watched->polling)
    cancelPoll(set, *watched);
  else
    queueForPoll(set, *watched);
  return true;
}

WaitOutcome WatchSet::wait(const Wake& wake, int timeoutMs, WatchEvent* events, std::size_t capacity,
                           std::size_t& count) {
  count = 0;
  if (!started()) return WaitOutcome::FAILED;
  State& set = *state_;
  if (!bindPort(set, wake)) return WaitOutcome::FAILED;
  startQueuedPolls(set);
  ULONG got = 0;
  if (!GetQueuedCompletionStatusEx(set.port, set.done, MOST_COMPLETIONS, &got,
                                   timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs), FALSE))
    return GetLastError() == WAIT_TIMEOUT ? WaitOutcome::QUIET : WaitOutcome::FAILED;
  bool woken = false;
  for (ULONG i = 0; i < got; ++i) {
    auto* watched = reinterpret_cast<Watched*>(set.done[i].lpOverlapped);
    if (watched == nullptr) {
      woken = true;
      continue;
    }
    watched->polling = false;
    --set.polling;
    if (watched->left) {
      endIfIdle(watched);
      continue;
    }
    queueForPoll(set, *watched);           // still watched: asked again at the next wait
    if (watched->io.status < 0) continue;  // cancelled for a new interest, or refused
    std::uint8_t bits = readyBits(watched->request.handles[0].events, watched->interest);
    if (bits != 0 && count < capacity) events[count++] = {watched->key, bits};
  }
  return woken ? WaitOutcome::WOKEN : WaitOutcome::QUIET;
}

// ---- threads, locks, time -------------------------------------------------

namespace {

// Set while the library is being unloaded, with the loader lock held.
volatile LONG unloading = 0;

struct ThreadStart {
  void (*entry)(void*);
  void* argument;
  HANDLE handle;
  volatile LONG running;
  volatile LONG leftOurCode;
};

DWORD WINAPI threadMain(LPVOID p) {
  auto* start = static_cast<ThreadStart*>(p);
  InterlockedExchange(&start->running, 1);
  start->entry(start->argument);
  InterlockedExchange(&start->leftOurCode, 1);
  // Exit here rather than return: after the flag, the only instructions of
  // this module left on this thread are this call, and it never returns.
  ExitThread(0);
}

// The address range of this module's image.
bool moduleRange(std::uintptr_t& begin, std::uintptr_t& end) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCSTR>(&threadMain), &module))
    return false;
  auto* base = reinterpret_cast<const unsigned char*>(module);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  begin = reinterpret_cast<std::uintptr_t>(base);
  end = begin + nt->OptionalHeader.SizeOfImage;
  return true;
}

bool runsInside(HANDLE thread, std::uintptr_t begin, std::uintptr_t end) {
  if (SuspendThread(thread) == static_cast<DWORD>(-1)) return false;
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  bool inside = false;
  if (GetThreadContext(thread, &context)) {
#if defined(_WIN64)
    std::uintptr_t at = context.Rip;
#else
    std::uintptr_t at = context.Eip;
#endif
    inside = at >= begin && at < end;
  }
  ResumeThread(thread);
  return inside;
}

// During an unload the loader lock is held, and a thread cannot finish
// exiting without it: waiting for its end would never return. It is enough
// that the thread has left its loop and runs no instruction of this module
// any more; it ends once the unload has let go of the lock.
void waitUntilOutsideModule(ThreadStart* start) {
  while (InterlockedCompareExchange(&start->leftOurCode, 0, 0) == 0) {
    if (WaitForSingleObject(start->handle, 1) == WAIT_OBJECT_0) return;
  }
  std::uintptr_t begin, end;
  if (!moduleRange(begin, end)) return;
  while (runsInside(start->handle, begin, end)) Sleep(1);
}

}  // namespace

bool startThread(Thread& thread, void (*entry)(void*), void* argument) {
  auto* start = new (std::nothrow) ThreadStart{entry, argument, nullptr, 0, 0};
  if (start == nullptr) return false;
  start->handle =
      CreateThread(nullptr, THREAD_STACK_SIZE, threadMain, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (start->handle == nullptr) {
    delete start;
    return false;
  }
  // A new thread first runs the loader's start-up under the loader lock. An
  // unload that came before it got through would hold that lock and wait for
  // the thread forever, so the thread is seen in our code before going on.
  while (InterlockedCompareExchange(&start->running, 0, 0) == 0) {
    if (WaitForSingleObject(start->handle, 0) == WAIT_OBJECT_0) break;
    SwitchToThread();
  }
  thread.state = start;
  return true;
}

void joinThread(Thread& thread) {
  auto* start = static_cast<ThreadStart*>(thread.state);
  if (start == nullptr) return;
  if (InterlockedCompareExchange(&unloading, 0, 0) != 0)
    waitUntilOutsideModule(start);
  else
    WaitForSingleObject(start->handle, INFINITE);
  CloseHandle(start->handle);
  delete start;
  thread.state = nullptr;
}

void beginUnload() { InterlockedExchange(&unloading, 1); }

Lock::Lock() { InitializeSRWLock(&as<SRWLOCK>(storage_)); }
Lock::~Lock() {}
void Lock::lock() { AcquireSRWLockExclusive(&as<SRWLOCK>(storage_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(&as<SRWLOCK>(storage_)); }

Condition::Condition() { InitializeConditionVariable(&as<CONDITION_VARIABLE>(storage_)); }
Condition::~Condition() {}
void Condition::notifyAll() { WakeAllConditionVariable(&as<CONDITION_VARIABLE>(storage_)); }

void Condition::waitFor(Lock& lock, int timeoutMs) {
  SleepConditionVariableSRW(&as<CONDITION_VARIABLE>(storage_), &as<SRWLOCK>(lock.storage_),
                            static_cast<DWORD>(timeoutMs), 0);
}

void sleepMilliseconds(int milliseconds) { Sleep(static_cast<DWORD>(milliseconds)); }

std::uint64_t monotonicMicroseconds() {
  // Asked each time, not kept in a local static: the static's guard would
  // hold a handle that outlives an unload of the library. The call is cheap.
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);  // never fails since Windows XP
  const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  auto ticks = static_cast<std::uint64_t>(now.QuadPart);
  // In two parts, so that the product cannot overflow in a machine's lifetime.
  return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

}  // namespace scriptsock::platform
