// The platform layer: every socket, thread, lock and sleep call the library
// makes, in our own types. platform_win32.cpp and platform_posix.cpp define
// these functions in this order; the build compiles one of them. Nothing else
// in the library includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scriptsock::platform {

// ---- sockets -------------------------------------------------------------

// A socket descriptor; all ones means none (INVALID_SOCKET and -1 alike).
using Descriptor = std::uintptr_t;
constexpr Descriptor NO_DESCRIPTOR = ~Descriptor{0};

enum class Family : std::uint8_t { IPV4, IPV6 };

// An address as its bytes in network order (an IPv4 one in the first four),
// and a port. Zeroed, it is IPv4 0.0.0.0 port 0.
struct Address {
  std::uint8_t ip[16];
  std::uint16_t port;  // host order
  Family family = Family::IPV4;
  std::uint32_t scope = 0;  // IPv6 interface index; 0 for none
};

// A multicast membership. An IPv4 group (its four bytes first) names its
// interface by address, an IPv6 one by index; all zeros is the default.
struct Membership {
  Family family = Family::IPV4;
  std::uint8_t group[16];
  std::uint8_t localInterface[4];
  std::uint32_t interfaceIndex = 0;
};

enum class SocketKind { STREAM, DATAGRAM };

enum class ReceiveStatus {
  DELIVERED,  // count bytes (0: an empty datagram, or a stream its peer closed)
  OVERSIZED,  // a datagram longer than the area: dropped whole
  FAILED,     // nothing delivered
  NOTHING,    // a receive that must not wait found nothing there
};

// Why a call failed, in our own words: scripts never see a platform's codes.
enum class Failure : std::uint8_t {
  NONE,
  CONNECTION_REFUSED,
  TIMED_OUT,
  ADDRESS_IN_USE,
  HOST_UNREACHABLE,
  NETWORK_UNREACHABLE,
  NAME_NOT_FOUND,
  CONNECTION_RESET,
  CLOSED_BY_PEER,
  MESSAGE_TOO_LONG,
  OUT_OF_MEMORY,
  // ---- limits ----
  TOO_MANY_OPEN_FILES,  // the process or the system has no descriptor to spare
  DELIMITER_TOO_LONG,   // a token read's delimiter is longer than the queue's limit
  // ---- the send queue ----
  SEND_QUEUE_FULL,
  SHUT_DOWN,
  NOT_A_STREAM,
  // ---- messages ----
  NO_MULTICAST_ROUTE,  // a join found no interface for the group: no route to 224.0.0.0/4
  // ---- TLS ----
  CERT_NOT_TRUSTED,    // the chain ends at no trusted anchor, or is not whole
  CERT_NAME_MISMATCH,  // the certificate does not name the server
  CERT_EXPIRED,        // a certificate of the chain is out of its validity
  HANDSHAKE_FAILED,    // the peer's messages were wrong, or it gave up
  PROTOCOL_VERSION,    // no version both sides speak (TLS 1.2 at least)
  OTHER,
  // Found by the library itself, never by a platform call:
  BAD_ADDRESS,    // host text that is neither a name nor dotted numbers
  NOT_CONNECTED,  // a send while the connect has not ended
  BAD_FLAGS,      // flags that do not fit together
  TLS_STARTED,    // TLS asked for twice on one socket
  // ---- buffers and their files ----
  FILE_NOT_FOUND,     // the file, or a folder on its path, does not exist
  PERMISSION_DENIED,  // the system refused to open, create or rename it
  DISK_FULL,
  IS_A_DIRECTORY,
  BAD_PATH,       // an empty path, or one that is no UTF-8 (Windows)
  END_OF_BUFFER,  // a buffer read wanted more bytes than are left after its read position
  BAD_POSITION,   // a seek outside [0, size]
  BAD_COUNT,      // a count of NaN or below zero
  UNKNOWN_TYPE,   // a value code that carries no number
};

struct Received {
  ReceiveStatus status;
  std::size_t count;
  Address sender;
  Failure failure;  // why a FAILED receive failed
};

// Starts the socket services (once per socket made; never undone).
void startSocketServices();

// A new socket of that family, or NO_DESCRIPTOR.
Descriptor openSocket(SocketKind kind, Family family = Family::IPV4);
bool bindTo(Descriptor socket, const Address& local);
bool connectTo(Descriptor socket, const Address& remote);
bool listenOn(Descriptor socket, int backlog);
// A waiting connection, in blocking mode whatever the listener's, or
// NO_DESCRIPTOR (also when none is waiting on a non-waiting listener).
Descriptor acceptConnection(Descriptor listener);
// Blocking or non-blocking mode for every call on the socket.
void setBlocking(Descriptor socket, bool blocking);
// Datagram sockets: an unreachable port met by an earlier send must not make
// later receives fail (Windows reports it that way unless told otherwise).
void ignoreUnreachableReports(Descriptor socket);
// An IPv6 socket takes IPv4 peers too unless only: set before its bind,
// since Linux and Windows default differently and neither changes it after.
bool setIpv6Only(Descriptor socket, bool only);
// The multicast options act on the socket's own family: hops and loop for IPv6.
bool setMulticastLoop(Descriptor socket, Family family, bool enabled);
// False with the reason in `failure`: only the join knows that its failure
// means no route to the group. The membership's family is the socket's.
bool joinGroup(Descriptor socket, const Membership& membership, Failure& failure);
void dropGroup(Descriptor socket, const Membership& membership);
// Makes a receive that another thread is blocked in on this socket return
// soon, without closing it: the descriptor's number must not be given to a
// new socket while that thread may still use it. A stream is shut down; a
// datagram socket is woken as the platform allows.
void wakeReceiver(Descriptor socket, SocketKind kind);
void closeSocket(Descriptor socket);
// A descriptor held in reserve, closed with closeSocket: given up, it lets one
// more socket be had when the process has no descriptor left. The null device
// on POSIX; a socket on Windows, whose limit counts sockets. NO_DESCRIPTOR
// when none is left.
Descriptor openSpare();

// One receive of at most `length` bytes; waits in blocking mode.
Received receiveFrom(Descriptor socket, std::uint8_t* area, std::size_t length);
// Datagrams, up to `count` of them in one call where the platform has such a
// call, else one: datagram i goes to the `length` bytes at areas + i * length
// and is told of in results[i]. With `wait`, waits in blocking mode for the
// first, never for more; without, never waits. Returns how many datagrams it
// took from the system; when none, results[0] says why (NOTHING or FAILED).
std::size_t receiveDatagrams(Descriptor socket, std::uint8_t* areas, std::size_t length, Received* results,
                             std::size_t count, bool wait);
// How many datagrams receiveDatagrams brings at most: its callers reserve
// room for that many before each call.
constexpr std::size_t MOST_DATAGRAMS_PER_CALL = 32;
std::size_t datagramsPerCall();
// Bytes that can be read now, or -1. An empty datagram waiting counts as one
// byte, so that a pump led by this count does not stall behind it. The kind
// is the caller's to say: asking the system costs a call.
long pendingBytes(Descriptor socket, SocketKind kind);
// Waits up to timeoutMs for the socket to be readable (data, end of stream or
// an error). False on timeout or failure.
bool waitReadable(Descriptor socket, int timeoutMs);
// How long a read that must wait looks for input, with waitReadable(0),
// before it sleeps: about what a sleep and a wake cost, where a look is a
// cheap call; 0 where it is not.
std::uint64_t lookBeforeSleepMicroseconds();
// One send call: the count the platform took, or -1. Never raises a signal.
long sendSome(Descriptor socket, const std::uint8_t* bytes, std::size_t count);
long sendTo(Descriptor socket, const std::uint8_t* bytes, std::size_t count, const Address& remote);
// One send call that never waits: the count the platform took, 0 when it
// has no room now, or -1. For a socket no other thread uses meanwhile:
// Windows has no flag for it, so the socket leaves blocking mode for the call.
long sendNow(Descriptor socket, const std::uint8_t* bytes, std::size_t count);
// One send call that waits at most timeoutMs (more than 0) for room, then
// takes what fits: the count, or -1 (TIMED_OUT when no room came in time).
// 0 when it was interrupted and took nothing. The socket's own send limit
// is as it was afterwards.
long sendWithin(Descriptor socket, const std::uint8_t* bytes, std::size_t count, int timeoutMs);
// Closes the sending half: the peer reads the end once what the system
// holds has gone; receiving goes on.
bool shutdownSending(Descriptor socket);

// ---- failures and socket options -------------------------------------------

// The reason for the last failed socket call on this thread; read it before
// any other call.
Failure lastFailure();
// Connects in steps, for a caller that must be able to give up or to run
// several at once: the first switches the socket to non-blocking mode and
// starts it; the next waits up to waitMs for the end of any of `count`
// connects under way (at most MOST_CONNECTS), and tells which one ended in
// `ended` (`count` when the wait itself failed). Found by select on Windows,
// which also reports a failed connect on versions whose WSAPoll misses it.
// The sockets stay non-blocking: the caller sets the mode it wants once it
// is over.
enum class ConnectStep : std::uint8_t { CONNECTED, PENDING, FAILED };
constexpr std::size_t MOST_CONNECTS = 16;
ConnectStep beginConnect(Descriptor socket, const Address& remote, Failure& failure);
ConnectStep continueConnects(const Descriptor* sockets, std::size_t count, int waitMs, std::size_t& ended,
                             Failure& failure);
bool localAddress(Descriptor socket, Address& local);
// A listener's port may be taken again while old connections linger (POSIX
// only: on Windows the option would let another socket take a live port).
void allowRestartOnPort(Descriptor listener);
// Several datagram sockets may bind one port, as multicast members do.
bool sharePort(Descriptor socket);
bool setNoDelay(Descriptor socket, bool enabled);
bool setKeepAlive(Descriptor socket, bool enabled);
bool setMulticastTtl(Descriptor socket, Family family, int ttl);
bool setBroadcast(Descriptor socket, bool enabled);
// 0 takes the limit away.
bool setSendTimeout(Descriptor socket, std::uint32_t milliseconds);
// The system's receive buffer holds at least `bytes`, as far as its own
// ceiling allows; one that holds more already is left as it is. A system
// that keeps less still delivers, only fewer at once.
void holdReceived(Descriptor socket, std::size_t bytes);

// The addresses of both families of a host name by the platform's lookup,
// in its order, at most `capacity` of them, each with port 0. 0 when the
// name is not found.
std::size_t lookUpAddresses(const char* name, Address* found, std::size_t capacity);
// The dotted-text parser's answer, INADDR_NONE (255.255.255.255) included.
void parseDotted(const char* text, std::uint8_t ip[4]);
// The index of the network interface of that name; false for none.
bool interfaceIndex(const char* name, std::uint32_t& index);
// Whether a network interface has that index.
bool interfaceExists(std::uint32_t index);
// The local host's name; false when it does not fit or the socket services
// are not started.
bool localHostName(char* name, std::size_t size);
// Room for any host name and its terminator: POSIX allows names of 255 bytes
// (HOST_NAME_MAX; 64 on Linux), Windows documents 256 bytes as always enough.
constexpr std::size_t HOST_NAME_ROOM = 257;
bool peerAddress(Descriptor socket, Address& peer);
// Whether the machine is connected to the Internet, from local state alone:
// no packet is sent and no name is looked up.
bool internetConnected();

// ---- waiting on many sockets --------------------------------------------

// Makes a WatchSet's wait on another thread return. A pipe on POSIX, whose
// reading end the set watches; on Windows a completion port, on which the
// set then takes its own completions too.
struct Wake {
  Descriptor receiver = NO_DESCRIPTOR;
  Descriptor sender = NO_DESCRIPTOR;
};

bool openWake(Wake& wake);
void closeWake(Wake& wake);
// From any thread; never waits.
void wake(const Wake& wake);
// Takes every wake given so far (on Windows the wait that a wake ends takes it).
void clearWake(const Wake& wake);

// What a wait watches a socket for, as bits; an error or an end counts as
// either.
enum Interest : std::uint8_t {
  NO_INTEREST = 0,
  READABLE = 1,  // data, a connection, its end or an error
  WRITABLE = 2,  // room to send, or a connect that finished either way
};

// A watched socket that came ready, under the key it was watched with; the
// interest bits that came true.
struct WatchEvent {
  std::uint32_t key;
  std::uint8_t ready;
};

enum class WaitOutcome {
  QUIET,   // the time passed, or some socket is ready
  WOKEN,   // the wake was given (or a signal came): look again
  FAILED,  // the wait itself failed; no socket is ready
};

// The sockets a wait on many watches, each under a key of the caller's (a
// small number) with its interest. The system keeps the list between waits
// (epoll on Linux; on Windows one driver poll under way per socket, finished
// on a completion port), so a wait costs what is ready, not what is
// watched. Reports are level-triggered: a socket still ready is reported by
// every wait. Host thread only.
class WatchSet {
 public:
  WatchSet();
  ~WatchSet();
  WatchSet(const WatchSet&) = delete;
  WatchSet& operator=(const WatchSet&) = delete;

  // Watches the socket under `key` for `interest` from now on, in place of
  // what it was watched for; NO_INTEREST stops watching it, which must come
  // before its descriptor closes. False when the system refuses (out of
  // memory, or no such socket); nothing changes then.
  bool watch(std::uint32_t key, Descriptor socket, std::uint8_t interest);
  // Waits up to timeoutMs (no limit when negative) until a watched socket or
  // the wake is ready; a wake of none is left out. Fills at most `capacity`
  // events and sets `count`: the rest stay ready for the next wait.
  WaitOutcome wait(const Wake& wake, int timeoutMs, WatchEvent* events, std::size_t capacity,
                   std::size_t& count);
  // Forgets every socket, as after the last has closed.
  void clear();

  struct State;  // the backend's own

 private:
  bool started();
  State* state_;
};

// ---- threads, locks, time -------------------------------------------------

// A thread of ours; none while `state` is null.
struct Thread {
  void* state = nullptr;
};

// Our threads need little stack: a small reservation lets a thousand reader
// threads fit in a 32-bit process.
constexpr std::size_t THREAD_STACK_SIZE = 64 * 1024;

// Runs entry(argument) on a new thread. False when it could not start.
bool startThread(Thread& thread, void (*entry)(void*), void* argument);
// Waits until the thread has ended, then releases it. Thread becomes none.
void joinThread(Thread& thread);
// Called when the library is being unloaded, before the last sockets close:
// on Windows the loader lock is then held, so joining must not wait for a
// thread's full exit (which needs that lock), only for it to leave our code.
void beginUnload();

// A mutex that is cheap when not contended.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void lock();
  void unlock();

 private:
  friend class Condition;
  alignas(8) unsigned char storage_[64];
};

// Holds a Lock for its scope.
class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// A condition variable to wait on under a Lock: one side notifies, the other waits.
class Condition {
 public:
  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  void notifyAll();
  // Releases the lock while waiting, at most timeoutMs; holds it again on return.
  void waitFor(Lock& lock, int timeoutMs);

 private:
  alignas(8) unsigned char storage_[64];
};

void sleepMilliseconds(int milliseconds);
// Microseconds since some fixed moment; never goes back, whatever the wall clock does.
std::uint64_t monotonicMicroseconds();

}  // namespace scriptsock::platform
