// Drives every export of the shared library with call sequences decoded
// from the input: reals from the conversion edges, odd texts, option codes and
// values (small queue limits among them), short waits, and sockets on
// 127.0.0.1 only (the harness runs inside a private network namespace). A
// model of what the library handed out checks every result the model can
// know, keeps each waiting read satisfiable, and lets every input end with
// nothing of it left: no handle, descriptor, thread or changed default.
//
// Each export is one row of EXPORTS; fuzz/run fails when the library exports
// a function that no row names.
//
// Waiting reads: a blocking read waits by design for input that may never
// come. The harness makes such a read only where it must end by the
// library's own rules (a listener, a stream whose peer is gone, an empty
// delimiter), or after it has queued what the read waits for from the other
// end; otherwise it leaves the read out.
#include <dirent.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "edge_values.h"
#include "input_reader.h"
#include "reference_conversions.h"
#include "reference_values.h"
#include "require.h"
#include "scriptsock.h"
#include "support/network_sandbox.h"

using namespace fuzzing;

namespace {

using Handle = std::uint32_t;

constexpr std::size_t MAX_SOCKETS = 8;  // well below the listen backlog of 16
constexpr std::size_t MAX_BUFFERS = 6;
constexpr std::size_t MAX_BUFFER_BYTES = 8192;  // appends stop there
constexpr std::size_t MAX_STREAM_BYTES =
    48 * 1024;                        // sent by one end per input: never fills loopback buffers
constexpr int MAX_DATAGRAMS_IN = 48;  // sent to one socket per input: never fills its receive buffer
constexpr std::size_t TEXT_LIMIT = 1024;
constexpr std::size_t DEFAULT_QUEUE_LIMIT = 8u << 20;
constexpr std::size_t DEFAULT_DATAGRAM_SIZE = 1024;  // OPT_DATAGRAM_SIZE until raised
const char LOOPBACK[] = "127.0.0.1";

// A copy of a text on the heap with nothing after its terminator, so that
// a read past it is caught; or a null pointer.
class HostText {
 public:
  HostText() = default;
  explicit HostText(const std::string& text) : bytes_(new char[text.size() + 1]) {
    std::memcpy(bytes_.get(), text.data(), text.size());
    bytes_[text.size()] = '\0';
  }
  char* get() const { return bytes_.get(); }
  std::size_t length() const { return bytes_ ? std::strlen(bytes_.get()) : 0; }

 private:
  std::unique_ptr<char[]> bytes_;
};

// With SCRIPTSOCK_FUZZ_TRACE set, every call and its answer go to stderr, so
// that a fault's input can be read as the calls it made.
const bool TRACING = std::getenv("SCRIPTSOCK_FUZZ_TRACE") != nullptr;

void trace(const char* format, ...) {
  if (!TRACING) return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
}

// A text as a trace shows it: quoted, escaped, long ones cut.
std::string shown(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "\"";
  std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < length && i < 24; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, c >= 0x20 && c < 0x7F && c != '"' ? "%c" : "\\x%02X", c);
    out += escaped;
  }
  out += length > 24 ? "\"... (" + std::to_string(length) + " bytes)" : "\"";
  return out;
}

// Runs one export and checks that it raised no floating-point exception
// flag: a host may run with the exceptions unmasked.
template <typename Call>
auto quietly(const char* name, Call call) {
  std::feclearexcept(FE_ALL_EXCEPT);
  auto result = call();
  int raised = std::fetestexcept(FE_ALL_EXCEPT);
  REQUIRE(raised == 0, "%s raised the floating-point flags %#x", name, raised);
  return result;
}

enum class Kind { CLIENT, ACCEPTED, DATAGRAM, LISTENER };

struct Endpoint {
  std::uint32_t flags = 0;
  Kind kind = Kind::CLIENT;
  std::uint16_t port = 0;   // a listener's or datagram socket's own port; 0 when the system chose
  Handle peer = 0;          // a stream's other end, when it is one of ours
  Handle waitingOn = 0;     // a client not yet accepted: its listener
  bool peerGone = false;    // the other end has been closed: input has ended
  std::size_t sent = 0;     // stream bytes this end sent
  int datagramsIn = 0;      // datagrams sent to this socket's port
  std::size_t bytesIn = 0;  // their bytes: never less than what its queue holds
  std::size_t queueLimit = DEFAULT_QUEUE_LIMIT;
  std::size_t sendQueue = 0;  // OPT_SEND_QUEUE: 0, sends wait
  std::size_t datagramSize =
      DEFAULT_DATAGRAM_SIZE;   // OPT_DATAGRAM_SIZE: above it, sends of a raised one fail
  bool shutDown = false;       // socShutdown answered 1: no more sends
  bool ended = false;          // socStatus answered 0: it never answers 1 again
  bool connectFailed = false;  // a connect that did not wait failed: there is no system socket
  bool ipv6Only = false;       // an SF_IPV6 listener or datagram socket bound with OPT_V6ONLY 1: no IPv4 peer
  bool newsUntold = false;     // socWait may report it once with nothing to read: a connect that did not
                               // wait ended, or a send the queue refused may see room return
  std::deque<Handle> backlog;  // a listener's connections not yet accepted; 0 for one whose client is gone

  bool has(std::uint32_t flag) const { return (flags & flag) != 0; }
  bool boundIpv6() const { return has(SF_IPV6) && (has(SF_UDP) || has(SF_LISTEN)); }
  bool listening() const { return has(SF_LISTEN); }
  bool stream() const { return kind == Kind::CLIENT || kind == Kind::ACCEPTED; }
};

// The exports' view of the library: what it holds under which handle.
class Model {
 public:
  std::map<Handle, Endpoint> sockets;
  std::map<Handle, std::size_t> buffers;  // handle to length
  std::size_t defaultQueueLimit = DEFAULT_QUEUE_LIMIT;
  std::size_t defaultSendQueue = 0;
  bool defaultV6only = false;
  std::size_t defaultDatagramSize = DEFAULT_DATAGRAM_SIZE;
  std::set<std::uint32_t> defaultsChanged;  // option codes set with handle 0

  Endpoint* socket(Handle h) {
    auto it = sockets.find(h);
    return it == sockets.end() ? nullptr : &it->second;
  }

  Handle lowestFreeSocket() const { return lowestFree(sockets, 1); }
  Handle lowestFreeBuffer() const { return lowestFree(buffers, 0); }

  Endpoint* listenerOn(std::uint16_t port) {
    for (auto& [h, e] : sockets)
      if (e.kind == Kind::LISTENER && !e.has(SF_UDP) && e.port == port && port != 0 && !e.ipv6Only) return &e;
    return nullptr;
  }

  Endpoint* datagramOn(std::uint16_t port) {
    for (auto& [h, e] : sockets)
      if (e.kind == Kind::DATAGRAM && e.port == port && port != 0 && !e.ipv6Only) return &e;
    return nullptr;
  }

  // Whether a socket of ours is bound to the port for this protocol.
  bool portTaken(bool udp, std::uint16_t port) const {
    for (auto& [h, e] : sockets)
      if ((e.kind == Kind::LISTENER || e.kind == Kind::DATAGRAM) && e.has(SF_UDP) == udp && e.port == port &&
          port != 0)
        return true;
    return false;
  }

  // Forgets a destroyed socket and tells every end that referred to it.
  void forget(Handle gone) {
    Endpoint e = sockets.at(gone);
    sockets.erase(gone);
    for (auto& [h, other] : sockets) {
      if (other.peer == gone) {
        other.peer = 0;
        other.peerGone = true;
      }
      if (other.waitingOn == gone) {  // a listener closed with it still queued: reset
        other.waitingOn = 0;
        other.peerGone = true;
      }
      for (Handle& queued : other.backlog)
        if (queued == gone) queued = 0;
    }
  }

 private:
  template <typename Table>
  static Handle lowestFree(const Table& table, Handle first) {
    Handle h = first;
    while (table.count(h)) ++h;
    return h;
  }
};

// ---- resources of the process, before and after each input -----------------

int countEntries(const char* directory) {
  DIR* d = opendir(directory);
  if (d == nullptr) return -1;
  int count = 0;
  while (readdir(d) != nullptr) ++count;
  closedir(d);
  return count;
}

// A joined thread may linger in the task list for a moment after its join
// (longer on a loaded machine): wait up to 2 s for it to go.
int threadsSettledTo(int expected) {
  int threads = countEntries("/proc/self/task");
  for (int tries = 0; threads > expected && tries < 4000; ++tries) {
    usleep(500);
    threads = countEntries("/proc/self/task");
  }
  return threads;
}

// ---- options, as the reference gives them ------------------------------------

// Whether a time in seconds is one a time option takes, and as how many
// milliseconds: to the nearest, halves up, at least 1 above 0; at most about
// 23 days; never NaN, an infinity or below zero (-0 is 0).
bool referenceMilliseconds(double seconds, std::uint32_t& milliseconds) {
  if (std::isnan(seconds) || std::isinf(seconds) || (std::signbit(seconds) && seconds != 0)) return false;
  long double thousandfold = static_cast<long double>(seconds) * 1000;  // exact in 64 bits of mantissa
  if (thousandfold > 2000000000.5L) return false;
  auto nearest = static_cast<std::uint64_t>(std::floor(thousandfold + 0.5L));
  if (nearest == 0 && seconds > 0) nearest = 1;
  if (nearest > 2000000000u) return false;
  milliseconds = static_cast<std::uint32_t>(nearest);
  return true;
}

struct OptionRule {
  enum class Fits { STREAMS, DATAGRAMS, EVERY_SOCKET, DEFAULTS_ONLY, BOUND_IPV6 };
  enum class Range { FLAG, HOPS, QUEUE_BYTES, SEND_QUEUE_BYTES, DATAGRAM_BYTES, TIME };
  std::uint32_t code;
  Fits fits;
  Range range;
  double platformDefault;  // what handle 0 is set back to after each input

  bool fitsSocket(const Endpoint& e) const {
    switch (fits) {
      case Fits::STREAMS:
        return !e.has(SF_UDP);
      case Fits::DATAGRAMS:
        return e.has(SF_UDP);
      case Fits::EVERY_SOCKET:
        return true;
      case Fits::BOUND_IPV6:
        return e.boundIpv6();
      case Fits::DEFAULTS_ONLY:
        break;
    }
    return false;
  }

  bool takes(double value, std::uint32_t& taken) const {
    std::int32_t whole = referenceInt32(value);
    taken = static_cast<std::uint32_t>(whole);
    switch (range) {
      case Range::FLAG:
        return whole == 0 || whole == 1;
      case Range::HOPS:
        return whole >= 0 && whole <= 255;
      case Range::QUEUE_BYTES:
        return whole >= 1024 && whole <= (sizeof(void*) == 4 ? 268435456 : 536870912);
      case Range::SEND_QUEUE_BYTES:
        return whole >= 0 && whole <= (sizeof(void*) == 4 ? 268435456 : 536870912);
      case Range::DATAGRAM_BYTES:
        return whole >= 1024 && whole <= 65507;
      case Range::TIME:
        break;
    }
    return referenceMilliseconds(value, taken);
  }
};

const OptionRule OPTION_RULES[] = {
    {OPT_NODELAY, OptionRule::Fits::STREAMS, OptionRule::Range::FLAG, 0},
    {OPT_KEEPALIVE, OptionRule::Fits::STREAMS, OptionRule::Range::FLAG, 0},
    {OPT_MULTICAST_TTL, OptionRule::Fits::DATAGRAMS, OptionRule::Range::HOPS, 1},
    {OPT_MULTICAST_LOOP, OptionRule::Fits::DATAGRAMS, OptionRule::Range::FLAG, 1},
    {OPT_BROADCAST, OptionRule::Fits::DATAGRAMS, OptionRule::Range::FLAG, 0},
    {OPT_QUEUE_LIMIT, OptionRule::Fits::EVERY_SOCKET, OptionRule::Range::QUEUE_BYTES, DEFAULT_QUEUE_LIMIT},
    {OPT_SEND_TIMEOUT, OptionRule::Fits::EVERY_SOCKET, OptionRule::Range::TIME, 0},
    {OPT_CONNECT_TIMEOUT, OptionRule::Fits::DEFAULTS_ONLY, OptionRule::Range::TIME, 0},
    {OPT_SEND_QUEUE, OptionRule::Fits::STREAMS, OptionRule::Range::SEND_QUEUE_BYTES, 0},
    {OPT_V6ONLY, OptionRule::Fits::BOUND_IPV6, OptionRule::Range::FLAG, 0},
    {OPT_DATAGRAM_SIZE, OptionRule::Fits::DATAGRAMS, OptionRule::Range::DATAGRAM_BYTES,
     DEFAULT_DATAGRAM_SIZE},
};

const OptionRule* optionRule(std::uint32_t code) {
  for (const OptionRule& rule : OPTION_RULES)
    if (rule.code == code) return &rule;
  return nullptr;
}

// socError's texts: the same few words on every platform.
bool knownReason(const char* text) {
  static const char* const REASONS[] = {"",
                                        "connection refused",
                                        "timed out",
                                        "address in use",
                                        "host unreachable",
                                        "network unreachable",
                                        "name not found",
                                        "connection reset",
                                        "closed by peer",
                                        "message too long",
                                        "out of memory",
                                        "too many open files",
                                        "delimiter too long",
                                        "send queue full",
                                        "shut down",
                                        "not a stream",
                                        "bad address",
                                        "not connected",
                                        "bad flags",
                                        "no multicast route",
                                        "file not found",
                                        "permission denied",
                                        "disk full",
                                        "is a directory",
                                        "bad path",
                                        "end of buffer",
                                        "position out of range",
                                        "bad count",
                                        "unknown type",
                                        "failed"};
  for (const char* reason : REASONS)
    if (std::strcmp(text, reason) == 0) return true;
  return false;
}

// Handle 0 exactly (either zero): the defaults for socOption, the last failed
// socCreate for socError. 0.5 truncates to 0 but names no socket.
bool namesDefaults(double handle) { return (bitsOf(handle) << 1) == 0; }

// A failed socCreate's reason stays for socError(0) until the next one
// fails: once any has failed, in this input or an earlier one, there is one.
bool aCreateFailed = false;

// The one folder that bufferSave and bufferLoad may touch, made at start; a
// path is chosen among its files, the folder itself, one inside a folder that
// does not exist, and the empty path, never from the input's bytes.
std::string fileFolder;

// ---- the run of one input -----------------------------------------------------

class Run {
 public:
  explicit Run(InputReader& in) : in_(in) {}

  // Calls the export of the next input byte's row, with arguments from the
  // bytes after it.
  void step();

  // Clients first, so that their ends, not the listeners' ports, keep the
  // closed connections' waiting state.
  void end() {
    for (Kind kind : {Kind::CLIENT, Kind::ACCEPTED, Kind::DATAGRAM, Kind::LISTENER}) {
      std::vector<Handle> handles;
      for (auto& [h, e] : model_.sockets)
        if (e.kind == kind) handles.push_back(h);
      for (Handle h : handles) {
        REQUIRE(socDestroy(h) == 1, "socket %u was gone at the end", h);
        model_.forget(h);
      }
    }
    for (auto& [h, length] : model_.buffers)
      REQUIRE(bufferDestroy(h) == 1, "buffer %u was gone at the end", h);
    model_.buffers.clear();
    // Nothing left: the lowest handles are free again.
    REQUIRE(bufferCreate() == 0, "a buffer outlived its input");
    REQUIRE(bufferDestroy(0) == 1, "buffer 0");
    REQUIRE(socDestroy(1) == 0, "a socket outlived its input");
    // Defaults outlive sockets: each input starts from the platform's.
    for (std::uint32_t code : model_.defaultsChanged)
      REQUIRE(socOption(0, code, optionRule(code)->platformDefault) == 1, "option %u set back", code);
    model_.defaultsChanged.clear();
    model_.defaultQueueLimit = DEFAULT_QUEUE_LIMIT;
    model_.defaultV6only = false;
    model_.defaultDatagramSize = DEFAULT_DATAGRAM_SIZE;
  }

 private:
  // ---- arguments ----

  double real() {
    std::uint8_t choice = in_.byte();
    if (choice < 0xC0) return EDGE_REALS[choice % EDGE_REAL_COUNT];
    if (choice < 0xF8) return static_cast<double>((choice - 0xC0) % 8) + (choice & 0x20 ? 0.75 : 0);
    return in_.real();
  }

  // Mostly a handle the model holds, sometimes with a fraction that the
  // truncation drops; else any real.
  template <typename Table>
  double heldHandle(const Table& table, double fraction) {
    std::uint8_t choice = in_.byte();
    if (choice < 0xA0 && !table.empty()) {
      auto it = table.begin();
      std::advance(it, choice % table.size());
      return it->first + (choice & 0x40 ? fraction : 0);
    }
    return real();
  }

  double socketHandle() { return heldHandle(model_.sockets, 0.5); }
  double bufferHandle() { return heldHandle(model_.buffers, 0.9); }

  double flags() {
    std::uint8_t choice = in_.byte();
    // The last sixteen of the small choices are IPv6 sockets too.
    if (choice < 0xE0) return static_cast<double>((choice & 0xFE) | (choice >= 0xD0 ? SF_IPV6 : 0));
    return real();
  }

  double port() {
    static const double PORTS[] = {7000, 7001, 7002, 70000, -1, 65536, 0, 7001.9, -58536, 1e10};
    std::uint8_t choice = in_.byte();
    return choice < 0xF0 ? PORTS[choice % 10] : real();
  }

  double typeCode() {
    std::uint8_t choice = in_.byte();
    return choice < 0xC0 ? static_cast<double>(choice % 8) : real();
  }

  // Texts: none, empty, with and without delimiters, long, with bytes above
  // 0x7F, or any bytes of the input (a NUL among them ends the text).
  HostText text() {
    static const char* const COMMON[] = {
        "", "\n", "\r\n", "abc\n", "a\r\nb", "\xA7", "x\xA7y\xFF\x80", "hello", "127.0.0.1", "localhost"};
    std::uint8_t choice = in_.byte();
    if (choice == 0) return HostText();
    if (choice < 0x60) return HostText(COMMON[choice % 10]);
    if (choice < 0x70) return HostText(std::string(1000 + choice % 4 * 24, 'a') + (choice & 1 ? "\n" : ""));
    if (choice < 0x78) return HostText(std::string(TEXT_LIMIT + choice % 3, 'b') + "\r\n");
    std::size_t length = choice < 0xF0 ? choice % 48 : 256 + in_.byte() * 8;
    return HostText(in_.bytes(length));
  }

  // Where something may be sent or connected to: loopback only.
  HostText destination() { return HostText(in_.byte() & 1 ? LOOPBACK : "localhost"); }

  // The local address of an SF_BIND socket: loopback, every address, or text
  // that cannot be bound.
  HostText localAddress() {
    static const char* const CHOICES[] = {LOOPBACK, "localhost", "", "999.1.1.1"};
    std::uint8_t choice = in_.byte();
    return choice < 0x20 ? HostText() : HostText(CHOICES[choice % 4]);
  }

  // ---- checks shared by the socket exports ----

  static void checkText(const char* got, const char* what) {
    REQUIRE(got != nullptr, "%s gave a null pointer", what);
    REQUIRE(std::strlen(got) <= TEXT_LIMIT, "%s gave %zu bytes", what, std::strlen(got));
  }

  // ---- making sockets ----

  void create() {
    if (model_.sockets.size() >= MAX_SOCKETS) return;
    double f = flags(), p = port();
    std::uint32_t bits = referenceHandle(f);
    std::uint16_t local = referencePort(p);
    bool udp = bits & SF_UDP, listening = bits & SF_LISTEN;
    HostText host;
    if (!udp && !listening)
      host = destination();
    else if (udp && (bits & SF_MULTICAST))
      host = HostText(in_.byte() & 1 ? "" : "localhost");  // no group: the join fails, nothing is sent
    else if (bits & SF_BIND)
      host = localAddress();
    else
      host = text();  // not used by listeners and plain datagram sockets
    double got = quietly("socCreate", [&] { return socCreate(f, p, host.get()); });
    trace("socCreate(%.17g, %.17g, %s) = %.17g", f, p, shown(host.get()).c_str(), got);
    if (got == -1) {
      aCreateFailed = true;
      return;
    }
    Handle expected = model_.lowestFreeSocket();
    REQUIRE(got == expected, "socCreate gave %.17g, the lowest free handle is %u", got, expected);
    Endpoint e;
    e.flags = bits;
    e.port = local;
    e.kind = listening ? Kind::LISTENER : udp ? Kind::DATAGRAM : Kind::CLIENT;
    e.queueLimit = model_.defaultQueueLimit;
    e.sendQueue = model_.defaultSendQueue;
    e.datagramSize = model_.defaultDatagramSize;
    e.ipv6Only = e.boundIpv6() && model_.defaultV6only;
    if (e.kind != Kind::CLIENT) {
      REQUIRE(!model_.portTaken(udp, local), "port %u was opened twice", local);
    } else {
      Endpoint* listener = model_.listenerOn(local);
      if (bits & SF_NOWAIT) {
        double status = connectOutcome(got);
        trace("the connect of %.17g ended with socStatus %.17g", got, status);
        REQUIRE(status == (listener != nullptr ? 1 : 0),
                "a connect that did not wait gave socStatus %.17g %s", status,
                listener != nullptr ? "with a listener" : "with none listening");
        e.ended = e.peerGone = e.connectFailed = status == 0;
        e.newsUntold = true;
      }
      if (listener != nullptr) {
        e.waitingOn = handleOf(*listener);
        listener->backlog.push_back(expected);
      }
    }
    model_.sockets[expected] = e;
  }

  // A connect that did not wait ends soon on loopback: connected to a
  // listener of ours (whose backlog never fills here), refused otherwise.
  // Its socStatus once it ended; 2 if it never did.
  double connectOutcome(double h) {
    for (int waited = 0; waited < 2000; ++waited) {
      double status = quietly("socStatus", [&] { return socStatus(h); });
      if (status != 2) return status;
      usleep(1000);
    }
    return 2;
  }

  Handle handleOf(const Endpoint& e) {
    for (auto& [h, other] : model_.sockets)
      if (&other == &e) return h;
    return 0;
  }

  void accept() {
    if (model_.sockets.size() >= MAX_SOCKETS) return;
    double h = socketHandle();
    Endpoint* listener = model_.socket(referenceHandle(h));
    double got = quietly("socAccept", [&] { return socAccept(h); });
    trace("socAccept(%.17g) = %.17g", h, got);
    bool queued =
        listener && listener->kind == Kind::LISTENER && !listener->has(SF_UDP) && !listener->backlog.empty();
    if (!queued) {
      REQUIRE(got == 0, "socAccept(%.17g) gave %.17g with no connection waiting", h, got);
      return;
    }
    Handle expected = model_.lowestFreeSocket();
    REQUIRE(got == expected, "socAccept gave %.17g, the lowest free handle is %u", got, expected);
    Handle client = listener->backlog.front();
    listener->backlog.pop_front();
    Endpoint e;
    e.kind = Kind::ACCEPTED;
    e.flags = listener->flags & (SF_THREADED | SF_BLOCKING);
    e.queueLimit = listener->queueLimit;  // a connection takes its listener's options
    e.sendQueue = listener->sendQueue;
    e.peer = client;
    e.peerGone = client == 0;
    if (Endpoint* c = model_.socket(client)) {
      e.peerGone = c->shutDown;  // its end may already be on the way
      c->waitingOn = 0;
      c->peer = expected;
    }
    model_.sockets[expected] = e;
  }

  void destroy() {
    double h = socketHandle();
    Handle named = referenceHandle(h);
    bool held = model_.socket(named) != nullptr;
    double got = quietly("socDestroy", [&] { return socDestroy(h); });
    trace("socDestroy(%.17g) = %.17g", h, got);
    REQUIRE(got == (held ? 1 : 0), "socDestroy(%.17g) gave %.17g", h, got);
    if (held) model_.forget(named);
  }

  // ---- waiting reads ----

  enum class Read { COUNTED, TOKEN };

  // Whether the read may wait for input that nothing is sure to bring.
  static bool mayWaitForever(const Endpoint& e, Read read, const char* delimiter) {
    if (!e.has(SF_BLOCKING) || e.listening()) return false;  // a listener's read must end by itself
    if (read == Read::TOKEN && (delimiter == nullptr || *delimiter == '\0')) return false;
    if (read == Read::COUNTED && e.has(SF_THREADED)) return false;
    return !(e.stream() && e.peerGone);
  }

  // Makes a read that could wait safe to make, by queueing what it waits for
  // from the other end; false when it cannot be.
  bool satisfiable(Handle h, Endpoint& e, Read read, const char* delimiter) {
    if (!mayWaitForever(e, read, delimiter)) return true;
    if (read == Read::COUNTED && socPeek(h, VT_STRING, 1) == 1) return true;  // queued: no wait
    std::string awaited = read == Read::TOKEN ? delimiter : "!";
    if (e.stream()) {
      Endpoint* other = e.peer ? model_.socket(e.peer) : nullptr;
      if (other == nullptr || other->sent + awaited.size() > MAX_STREAM_BYTES) return false;
      other->sent += awaited.size();
      HostText bytes(awaited);
      trace("  first, from the other end:");
      return socSendToken(e.peer, bytes.get(), 0, LOOPBACK) == 1;
    }
    // A datagram socket sends the bytes to itself, in one datagram that fits a
    // receive and its queue: one that does not fit is dropped.
    if (e.port == 0 || awaited.size() > TEXT_LIMIT || e.datagramsIn >= MAX_DATAGRAMS_IN ||
        e.bytesIn + awaited.size() > e.queueLimit)
      return false;
    ++e.datagramsIn;
    e.bytesIn += awaited.size();
    HostText bytes(awaited);
    trace("  first, to itself:");
    return socSendToken(h, bytes.get(), e.port, LOOPBACK) == 1;
  }

  // The socket a read would use, when the read can be made.
  bool readable(double h, Read read, const char* delimiter) {
    Handle named = referenceHandle(h);
    Endpoint* e = model_.socket(named);
    return e == nullptr || satisfiable(named, *e, read, delimiter);
  }

  // ---- reads ----

  void receiveReal() {
    double h = socketHandle(), type = typeCode();
    std::uint32_t code = referenceHandle(type);
    bool reads = code >= VT_BYTE && code <= VT_DOUBLE;
    if (reads && !readable(h, Read::COUNTED, nullptr))
      return trace("left out: a read that could wait forever");
    double got = quietly("socReceiveReal", [&] { return socReceiveReal(h, type); });
    trace("socReceiveReal(%.17g, %.17g) = %.17g", h, type, got);
    if (model_.socket(referenceHandle(h)) == nullptr) {
      REQUIRE(got == -1, "socReceiveReal(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    double low[] = {0, 0, -32768, -2147483648.0}, high[] = {0, 255, 32767, 2147483647.0};
    if (!reads || code <= VT_INT) {
      std::size_t i = reads ? code : 0;
      REQUIRE(got == std::trunc(got) && got >= low[i] && got <= high[i], "type %u gave %.17g", code, got);
    }
  }

  void receiveString() {
    double h = socketHandle(), unused = real(), count = real();
    if (!readable(h, Read::COUNTED, nullptr)) return trace("left out: a read that could wait forever");
    const char* got = quietly("socReceiveString", [&] { return socReceiveString(h, unused, count); });
    trace("socReceiveString(%.17g, %.17g, %.17g) = %s", h, unused, count, shown(got).c_str());
    checkText(got, "socReceiveString");
    if (model_.socket(referenceHandle(h)) == nullptr || referenceInt32(count) <= 0)
      REQUIRE(*got == '\0', "socReceiveString(%.17g, count %.17g) gave text", h, count);
  }

  void receiveToken() {
    double h = socketHandle();
    HostText delimiter = text();
    if (!readable(h, Read::TOKEN, delimiter.get()))
      return trace("left out: a token read that could wait forever");
    const char* got = quietly("socReceiveToken", [&] { return socReceiveToken(h, delimiter.get()); });
    trace("socReceiveToken(%.17g, %s) = %s", h, shown(delimiter.get()).c_str(), shown(got).c_str());
    checkText(got, "socReceiveToken");
    if (model_.socket(referenceHandle(h)) == nullptr) REQUIRE(*got == '\0', "no socket gave a token");
  }

  void peek() {
    double h = socketHandle(), type = typeCode(), count = real();
    double got = quietly("socPeek", [&] { return socPeek(h, type, count); });
    trace("socPeek(%.17g, %.17g, %.17g) = %.17g", h, type, count, got);
    REQUIRE(got == 0 || got == 1, "socPeek gave %.17g", got);
    std::uint32_t code = referenceHandle(type);
    if (model_.socket(referenceHandle(h)) == nullptr || code > VT_DOUBLE)
      REQUIRE(got == 0, "socPeek(%.17g, %.17g) gave %.17g", h, type, got);
    else if (code == VT_STRING && count <= 0)
      REQUIRE(got == 1, "socPeek for %.17g bytes gave 0", count);
  }

  // ---- sends ----

  // Whether sending `length` bytes on the socket stays within what loopback
  // holds without a reader; counts them when it does.
  bool withinLimits(double h, std::size_t length, double p) {
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr || e->listening()) return true;
    if (e->stream()) {
      if (e->sent + length > MAX_STREAM_BYTES) return false;
      e->sent += length;
      return true;
    }
    if (Endpoint* to = model_.datagramOn(referenceHandle(p) & 0xFFFF)) {
      if (to->datagramsIn >= MAX_DATAGRAMS_IN) return false;
      ++to->datagramsIn;
      to->bytesIn += length;
    }
    return true;
  }

  // Whether a send on the socket must go through: a stream whose other end
  // is still open, or a datagram to a port, small enough for one datagram.
  // With a send queue, a send that the queue could not hold whole even when
  // empty never goes; one may find a threaded socket's queue still holding
  // earlier bytes unless the limit holds everything this end ever sent.
  static bool mustSend(const Endpoint& e, std::size_t length, double p) {
    if (e.listening()) return false;
    if (e.stream() && (e.shutDown || (e.sendQueue > 0 && e.sent > e.sendQueue))) return false;
    if (e.stream()) return (e.peer != 0 || e.waitingOn != 0) && !e.peerGone;
    return referencePort(p) != 0 && length <= 65000 && !tooLongToSend(e, length);
  }

  // A datagram socket whose size was raised sends nothing longer.
  static bool tooLongToSend(const Endpoint& e, std::size_t length) {
    return !e.stream() && e.datagramSize > DEFAULT_DATAGRAM_SIZE && length > e.datagramSize;
  }

  void checkSendResult(double h, double got, bool sendable, std::size_t length, double p, const char* what) {
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "%s on no socket gave %.17g", what, got);
      return;
    }
    REQUIRE(got == 0 || got == 1, "%s gave %.17g", what, got);
    if (e->listening() || !sendable) REQUIRE(got == 0, "%s sent on a listener or without bytes", what);
    if (e->stream() && (e->shutDown || (e->sendQueue > 0 && length > e->sendQueue)))
      REQUIRE(got == 0, "%s of %zu bytes went after a shutdown or past a send queue of %zu", what, length,
              e->sendQueue);
    if (sendable && mustSend(*e, length, p)) REQUIRE(got == 1, "%s of %zu bytes failed", what, length);
    if (tooLongToSend(*e, length))
      REQUIRE(got == 0, "%s of %zu bytes went past its datagram size", what, length);
    if (got == 0 && e->stream() && e->sendQueue > 0) e->newsUntold = true;
  }

  void sendToken() {
    double h = socketHandle();
    HostText bytes = text();
    double p = port();
    HostText host = destination();
    if (!withinLimits(h, bytes.length(), p)) return;
    double got = quietly("socSendToken", [&] { return socSendToken(h, bytes.get(), p, host.get()); });
    trace("socSendToken(%.17g, %s, %.17g, %s) = %.17g", h, shown(bytes.get()).c_str(), p,
          shown(host.get()).c_str(), got);
    checkSendResult(h, got, bytes.get() != nullptr, bytes.length(), p, "socSendToken");
  }

  void sendBuffer() {
    double h = socketHandle(), b = bufferHandle(), p = port();
    HostText host = destination();
    auto buffer = model_.buffers.find(referenceHandle(b));
    std::size_t length = buffer == model_.buffers.end() ? 0 : buffer->second;
    if (!withinLimits(h, length, p)) return;
    double got = quietly("socSendBuffer", [&] { return socSendBuffer(h, b, p, host.get()); });
    trace("socSendBuffer(%.17g, %.17g, %.17g, %s) = %.17g", h, b, p, shown(host.get()).c_str(), got);
    checkSendResult(h, got, buffer != model_.buffers.end(), length, p, "socSendBuffer");
  }

  // ---- addresses, buffers, digests ----

  void ipAddress() {
    double h = socketHandle();
    if (h == 0) return;  // the local host's name is looked up: not from inside the harness
    const char* got = quietly("socIpAddress", [&] { return socIpAddress(h); });
    trace("socIpAddress(%.17g) = %s", h, shown(got).c_str());
    REQUIRE(got != nullptr, "socIpAddress gave a null pointer");
    // Every peer and sender here is on 127.0.0.1.
    REQUIRE(*got == '\0' || std::strcmp(got, LOOPBACK) == 0, "socIpAddress(%.17g) gave %s", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr || e->listening()) REQUIRE(*got == '\0', "socIpAddress(%.17g) gave %s", h, got);
  }

  void createBuffer() {
    if (model_.buffers.size() >= MAX_BUFFERS) return;
    double got = quietly("bufferCreate", [&] { return bufferCreate(); });
    trace("bufferCreate() = %.17g", got);
    Handle expected = model_.lowestFreeBuffer();
    REQUIRE(got == expected, "bufferCreate gave %.17g, the lowest free handle is %u", got, expected);
    model_.buffers[expected] = 0;
  }

  void addToBuffer() {
    double b = bufferHandle(), type = typeCode(), value = real();
    HostText bytes = text();
    auto buffer = model_.buffers.find(referenceHandle(b));
    if (buffer != model_.buffers.end() && buffer->second > MAX_BUFFER_BYTES) return;
    double got = quietly("bufferAdd", [&] { return bufferAdd(b, type, value, bytes.get()); });
    trace("bufferAdd(%.17g, %.17g, %.17g, %s) = %.17g", b, type, value, shown(bytes.get()).c_str(), got);
    if (buffer == model_.buffers.end()) {
      REQUIRE(got == 0, "bufferAdd on no buffer gave %.17g", got);
      return;
    }
    std::uint32_t code = referenceHandle(type);
    std::size_t added = referenceSize(code);
    bool expected = true;
    if (code == VT_STRING) {
      std::uint32_t count = referenceHandle(value);
      expected = bytes.get() != nullptr && count <= bytes.length() + 1;
      added = expected ? count : 0;
    }
    REQUIRE(got == (expected ? 1 : 0), "bufferAdd type %.17g value %.17g gave %.17g", type, value, got);
    buffer->second += added;
  }

  void destroyBuffer() {
    double b = bufferHandle();
    Handle named = referenceHandle(b);
    bool held = model_.buffers.count(named) != 0;
    double got = quietly("bufferDestroy", [&] { return bufferDestroy(b); });
    trace("bufferDestroy(%.17g) = %.17g", b, got);
    REQUIRE(got == (held ? 1 : 0), "bufferDestroy(%.17g) gave %.17g", b, got);
    model_.buffers.erase(named);
  }

  // ---- readable buffers ----

  std::size_t* modelBuffer(double b) {
    auto buffer = model_.buffers.find(referenceHandle(b));
    return buffer == model_.buffers.end() ? nullptr : &buffer->second;
  }

  void receiveIntoBuffer() {
    double h = socketHandle(), b = bufferHandle(), count = real();
    std::size_t* length = modelBuffer(b);
    if (length != nullptr && *length > MAX_BUFFER_BYTES) return;
    if (!readable(h, Read::COUNTED, nullptr)) return trace("left out: a read that could wait forever");
    double got = quietly("socReceiveBuffer", [&] { return socReceiveBuffer(h, b, count); });
    trace("socReceiveBuffer(%.17g, %.17g, %.17g) = %.17g", h, b, count, got);
    if (model_.socket(referenceHandle(h)) == nullptr || length == nullptr) {
      REQUIRE(got == -1, "socReceiveBuffer(%.17g, %.17g) of no socket or buffer gave %.17g", h, b, got);
      return;
    }
    std::int32_t wanted = referenceInt32(count);
    REQUIRE(got == 0 || (wanted == 0 && got > 0 && got == std::trunc(got)) || (wanted > 0 && got == wanted),
            "socReceiveBuffer(%.17g, %.17g, %.17g) gave %.17g", h, b, count, got);
    *length += static_cast<std::size_t>(got);
  }

  void sizeOfBuffer() {
    double b = bufferHandle();
    double got = quietly("bufferSize", [&] { return bufferSize(b); });
    trace("bufferSize(%.17g) = %.17g", b, got);
    std::size_t* length = modelBuffer(b);
    REQUIRE(got == (length == nullptr ? -1.0 : static_cast<double>(*length)), "bufferSize(%.17g) gave %.17g",
            b, got);
  }

  // The read position is not modelled: a value in its type's range, or 0.
  void readFromBuffer() {
    double b = bufferHandle(), type = typeCode();
    double got = quietly("bufferRead", [&] { return bufferRead(b, type); });
    trace("bufferRead(%.17g, %.17g) = %.17g", b, type, got);
    if (modelBuffer(b) == nullptr) {
      REQUIRE(got == -1, "bufferRead(%.17g) of no buffer gave %.17g", b, got);
      return;
    }
    std::uint32_t code = referenceHandle(type);
    bool reads = code >= VT_BYTE && code <= VT_DOUBLE;
    double low[] = {0, 0, -32768, -2147483648.0}, high[] = {0, 255, 32767, 2147483647.0};
    if (!reads || code <= VT_INT) {
      std::size_t i = reads ? code : 0;
      REQUIRE(got == std::trunc(got) && got >= low[i] && got <= high[i], "type %u gave %.17g", code, got);
    }
  }

  void readTextFromBuffer() {
    double b = bufferHandle(), count = real();
    const char* got = quietly("bufferReadText", [&] { return bufferReadText(b, count); });
    trace("bufferReadText(%.17g, %.17g) = %s", b, count, shown(got).c_str());
    checkText(got, "bufferReadText");
    if (modelBuffer(b) == nullptr || referenceInt32(count) <= 0)
      REQUIRE(*got == '\0', "bufferReadText(%.17g, count %.17g) gave text", b, count);
  }

  void seekInBuffer() {
    double b = bufferHandle(), position = real();
    double got = quietly("bufferSeek", [&] { return bufferSeek(b, position); });
    trace("bufferSeek(%.17g, %.17g) = %.17g", b, position, got);
    std::size_t* length = modelBuffer(b);
    if (length == nullptr) {
      REQUIRE(got == -1, "bufferSeek(%.17g) of no buffer gave %.17g", b, got);
      return;
    }
    // Every position in [0, size], -0 too, and nothing else; NaN is asked about first.
    bool inside = !std::isnan(position) && (!std::signbit(position) || position == 0) &&
                  position <= static_cast<double>(*length);
    REQUIRE(got == (inside ? 1 : 0), "bufferSeek(%.17g, %.17g) of %zu bytes gave %.17g", b, position, *length,
            got);
  }

  void clearBuffer() {
    double b = bufferHandle();
    double got = quietly("bufferClear", [&] { return bufferClear(b); });
    trace("bufferClear(%.17g) = %.17g", b, got);
    std::size_t* length = modelBuffer(b);
    REQUIRE(got == (length == nullptr ? -1 : 1), "bufferClear(%.17g) gave %.17g", b, got);
    if (length != nullptr) *length = 0;
  }

  void bufferDigest() {
    double b = bufferHandle();
    const char* got = quietly("bufferSha256", [&] { return bufferSha256(b); });
    trace("bufferSha256(%.17g) = %s", b, shown(got).c_str());
    checkText(got, "bufferSha256");
    REQUIRE(std::strlen(got) == (modelBuffer(b) == nullptr ? 0 : 64), "bufferSha256(%.17g) gave %s", b, got);
  }

  std::string filePath() {
    std::uint8_t choice = in_.byte();
    switch (choice % 6) {
      case 0:
        return "";
      case 1:
        return fileFolder;
      case 2:
        return fileFolder + "/none/file";
      default:
        return fileFolder + "/file" + std::to_string(choice % 6 - 3);
    }
  }

  void saveBuffer() {
    double b = bufferHandle();
    std::string path = filePath();
    std::size_t* length = modelBuffer(b);
    double got = quietly("bufferSave", [&] { return bufferSave(b, path.c_str()); });
    trace("bufferSave(%.17g, %s) = %.17g", b, path.c_str(), got);
    bool saves =
        length != nullptr && path.size() > fileFolder.size() + 1 && path.find("/none/") == std::string::npos;
    REQUIRE(got == (saves ? static_cast<double>(*length) : -1.0), "bufferSave(%.17g, %s) gave %.17g", b,
            path.c_str(), got);
  }

  void loadBuffer() {
    double b = bufferHandle();
    std::string path = filePath();
    std::size_t* length = modelBuffer(b);
    if (length != nullptr && *length > MAX_BUFFER_BYTES) return;
    double got = quietly("bufferLoad", [&] { return bufferLoad(b, path.c_str()); });
    trace("bufferLoad(%.17g, %s) = %.17g", b, path.c_str(), got);
    if (length == nullptr) {
      REQUIRE(got == -1, "bufferLoad(%.17g) of no buffer gave %.17g", b, got);
      return;
    }
    REQUIRE(got == -1 || (got >= 0 && got == std::trunc(got)), "bufferLoad(%.17g) gave %.17g", b, got);
    if (got > 0) *length += static_cast<std::size_t>(got);
  }

  void digest() {
    HostText bytes = text();
    const char* got = quietly("sha256", [&] { return sha256(bytes.get()); });
    trace("sha256(%s) = %s", shown(bytes.get()).c_str(), got);
    REQUIRE(got != nullptr && std::strlen(got) == 64, "sha256 gave no 64 digits");
    for (const char* c = got; *c; ++c)
      REQUIRE((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'), "digit %c", *c);
    if (bytes.length() == 0)
      REQUIRE(std::strcmp(got, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855") == 0,
              "the empty text's digest");
  }

  void status() {
    double got = quietly("internetStatus", [&] { return internetStatus(); });
    trace("internetStatus() = %.17g", got);
    REQUIRE(got == 0 || got == 1, "internetStatus gave %.17g", got);
  }

  // ---- status, reasons, options, ports ----

  // Handle 0 often, for the defaults and the last failed socCreate.
  double handleOrDefaults() { return in_.byte() < 0x40 ? 0.0 : socketHandle(); }

  double optionCode() {
    std::uint8_t choice = in_.byte();
    return choice < 0xC0 ? static_cast<double>(choice % 13) : real();  // 0 and 12 are unknown
  }

  // Small queue limits and their edges, flags and hops, or any real (times
  // among them).
  double optionValue() {
    static const double LIMITS[] = {1024, 1500,   2047,    2048,      4096,
                                    1023, 1024.9, 8388608, 536870912, 536870913};
    std::uint8_t choice = in_.byte();
    if (choice < 0x40) return LIMITS[choice % 10];
    if (choice < 0x80) return static_cast<double>(1024 + in_.word(2) % 3073);
    if (choice < 0xA0) return static_cast<double>(choice % 4);
    return real();
  }

  // Integral, within [low, high].
  static bool wholeWithin(double value, double low, double high) {
    return value == std::trunc(value) && value >= low && value <= high;
  }

  static bool connected(const Endpoint& e) { return e.stream() && !e.peerGone && (e.peer || e.waitingOn); }

  void socketStatus() {
    double h = socketHandle();
    double got = quietly("socStatus", [&] { return socStatus(h); });
    trace("socStatus(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socStatus(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(got == 0 || got == 1, "socStatus gave %.17g", got);
    if (!e->stream() || connected(*e))
      REQUIRE(got == 1, "socStatus(%.17g) gave 0 for a socket still open", h);
    REQUIRE(!(e->ended && got == 1), "socStatus(%.17g) gave 1 after an end", h);
    if (got == 0) e->ended = true;
  }

  void failureReason() {
    double h = handleOrDefaults();
    const char* got = quietly("socError", [&] { return socError(h); });
    trace("socError(%.17g) = %s", h, shown(got).c_str());
    REQUIRE(got != nullptr, "socError gave a null pointer");
    REQUIRE(knownReason(got), "socError(%.17g) gave %s", h, shown(got).c_str());
    if (namesDefaults(h))
      REQUIRE(!aCreateFailed || *got != '\0', "socError(0) gave no reason after a socCreate failed");
    else if (model_.socket(referenceHandle(h)) == nullptr)
      REQUIRE(*got == '\0', "socError(%.17g) of no socket gave %s", h, got);
  }

  void option() {
    double h = handleOrDefaults(), code = optionCode(), value = optionValue();
    double got = quietly("socOption", [&] { return socOption(h, code, value); });
    trace("socOption(%.17g, %.17g, %.17g) = %.17g", h, code, value, got);
    bool defaults = namesDefaults(h);
    Endpoint* e = defaults ? nullptr : model_.socket(referenceHandle(h));
    if (!defaults && e == nullptr) {
      REQUIRE(got == -1, "socOption(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    const OptionRule* rule = optionRule(referenceHandle(code));
    std::uint32_t taken = 0;
    // Without a system socket only the library's own limits can be set.
    bool accepted =
        rule != nullptr && rule->takes(value, taken) &&
        (defaults || (rule->fitsSocket(*e) &&
                      (!e->connectFailed || rule->code == OPT_QUEUE_LIMIT || rule->code == OPT_SEND_QUEUE) &&
                      // a bound socket keeps the value it was bound with
                      (rule->code != OPT_V6ONLY || (taken != 0) == e->ipv6Only)));
    // A send queue may not be turned off while bytes wait in it, which the
    // model cannot see of a threaded socket.
    bool mayBeRefused = accepted && !defaults && rule->code == OPT_SEND_QUEUE && taken == 0 &&
                        e->sendQueue > 0 && e->stream() && e->has(SF_THREADED);
    if (mayBeRefused && got == 0) return;
    REQUIRE(got == (accepted ? 1 : 0), "socOption(%.17g, %.17g, %.17g) gave %.17g", h, code, value, got);
    if (!accepted) return;
    if (rule->code == OPT_QUEUE_LIMIT) (defaults ? model_.defaultQueueLimit : e->queueLimit) = taken;
    if (rule->code == OPT_SEND_QUEUE) (defaults ? model_.defaultSendQueue : e->sendQueue) = taken;
    if (rule->code == OPT_V6ONLY && defaults) model_.defaultV6only = taken != 0;
    if (rule->code == OPT_DATAGRAM_SIZE) (defaults ? model_.defaultDatagramSize : e->datagramSize) = taken;
    if (!defaults) return;
    model_.defaultsChanged.insert(rule->code);
    // A connect limit under a second may run out on a loaded machine once the
    // connection already waits at a listener, which the model cannot know:
    // such a limit is taken back at once.
    if (rule->code == OPT_CONNECT_TIMEOUT && taken > 0 && taken < 1000) {
      double back = quietly("socOption", [&] { return socOption(0, OPT_CONNECT_TIMEOUT, 0); });
      trace("socOption(0, %d, 0) = %.17g", OPT_CONNECT_TIMEOUT, back);
      REQUIRE(back == 1, "the connect limit could not be set back");
    }
  }

  void localPort() {
    double h = socketHandle();
    double got = quietly("socLocalPort", [&] { return socLocalPort(h); });
    trace("socLocalPort(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socLocalPort(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(wholeWithin(got, 0, 65535), "socLocalPort gave %.17g", got);
    if (!e->stream())  // bound when made: to its port, or to one the system chose
      REQUIRE(e->port == 0 ? got > 0 : got == e->port, "socLocalPort(%.17g) gave %.17g, made on %u", h, got,
              e->port);
    else if (connected(*e))
      REQUIRE(got > 0, "a connected stream had no local port");
  }

  // Every peer here is IPv4: a socket is IPv6 only as an SF_IPV6 listener or
  // datagram socket. One without a system socket (a connect that did not
  // wait and failed, or is still under way) has no family yet.
  void addressFamily() {
    double h = socketHandle();
    double got = quietly("socAddressFamily", [&] { return socAddressFamily(h); });
    trace("socAddressFamily(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socAddressFamily(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    if (e->connectFailed || (e->has(SF_NOWAIT) && e->stream()))
      REQUIRE(got == 4 || got == 0, "socAddressFamily(%.17g) gave %.17g", h, got);
    else
      REQUIRE(got == (e->boundIpv6() ? 6 : 4), "socAddressFamily(%.17g) gave %.17g", h, got);
  }

  // ---- TLS ----

  // A stream here stays plain, so that the model's sends and reads still
  // hold: it is given only flags no start takes, which change nothing.
  void tlsStart() {
    double h = socketHandle(), bits = real();
    HostText name = text();
    Endpoint* e = model_.socket(referenceHandle(h));
    const std::int32_t whole = referenceInt32(bits);
    if (e != nullptr && e->stream() && whole >= 0 && whole <= (TLS_NO_VERIFY | TLS_OWN_TRUST)) bits = 4;
    double got = quietly("socTlsStart", [&] { return socTlsStart(h, name.get(), bits); });
    trace("socTlsStart(%.17g, %s, %.17g) = %.17g", h, shown(name.get()).c_str(), bits, got);
    if (e == nullptr) {
      REQUIRE(got == -1, "socTlsStart(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(got == 0, "socTlsStart(%.17g, %.17g) gave %.17g", h, bits, got);
    const char* why = socError(h);
    if (!e->stream())
      REQUIRE(std::strcmp(why, "not a stream") == 0 || std::strcmp(why, "bad flags") == 0,
              "socTlsStart(%.17g) of a listener or datagram socket gave the reason %s", h, why);
    else
      REQUIRE(std::strcmp(why, "bad flags") == 0, "socTlsStart(%.17g) gave the reason %s", h, why);
  }

  // The texts here are rarely PEM: mostly nothing is added, never on no socket.
  void tlsTrust() {
    double h = handleOrDefaults();
    HostText pem = text();
    double got = quietly("socTlsTrust", [&] { return socTlsTrust(h, pem.get()); });
    trace("socTlsTrust(%.17g, %s) = %.17g", h, shown(pem.get()).c_str(), got);
    if (!namesDefaults(h) && model_.socket(referenceHandle(h)) == nullptr) {
      REQUIRE(got == -1, "socTlsTrust(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(wholeWithin(got, 0, 1e6), "socTlsTrust(%.17g) gave %.17g", h, got);
  }

  void tlsStatus() {
    double h = socketHandle();
    double got = quietly("socTlsStatus", [&] { return socTlsStatus(h); });
    trace("socTlsStatus(%.17g) = %.17g", h, got);
    const char* info = quietly("socTlsInfo", [&] { return socTlsInfo(h); });
    checkText(info, "socTlsInfo");
    REQUIRE(info[0] == '\0', "socTlsInfo(%.17g) of a plain socket gave %s", h, shown(info).c_str());
    Endpoint* e = model_.socket(referenceHandle(h));
    REQUIRE(got == (e == nullptr ? -1 : 0), "socTlsStatus(%.17g) gave %.17g", h, got);
  }

  // ---- what is queued ----

  // A count a read can take at once: a peek for it finds it, and a listener has none.
  void availableBytes() {
    double h = socketHandle();
    double got = quietly("socAvailable", [&] { return socAvailable(h); });
    trace("socAvailable(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socAvailable(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(wholeWithin(got, 0, 536870912), "socAvailable gave %.17g", got);
    if (e->kind == Kind::LISTENER && !e->has(SF_UDP))
      REQUIRE(got == 0, "socAvailable of a listener gave %.17g", got);
    if (got > 0) REQUIRE(socPeek(h, VT_STRING, got) == 1, "socAvailable gave %.17g, fewer queued", got);
  }

  // ---- datagram senders and waiting ----

  // A front datagram the socket reported must be queued whole.
  void checkFrontDatagram(double h, const char* what) {
    double size = socDatagramSize(h);
    trace("  socDatagramSize(%.17g) = %.17g", h, size);
    REQUIRE(size > 0, "%s told of a front datagram, socDatagramSize of none", what);
    REQUIRE(socPeek(h, VT_STRING, size) == 1, "a front datagram of %.17g bytes, fewer queued", size);
  }

  void datagramSize() {
    double h = socketHandle();
    double got = quietly("socDatagramSize", [&] { return socDatagramSize(h); });
    trace("socDatagramSize(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socDatagramSize(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(wholeWithin(got, 0, TEXT_LIMIT), "socDatagramSize gave %.17g", got);
    if (e->kind != Kind::DATAGRAM) REQUIRE(got == 0, "socDatagramSize(%.17g) of a stream or listener", h);
    if (got > 0)
      REQUIRE(socPeek(h, VT_STRING, got) == 1, "a front datagram of %.17g bytes, fewer queued", got);
  }

  void datagramAddress() {
    double h = socketHandle();
    const char* got = quietly("socDatagramAddress", [&] { return socDatagramAddress(h); });
    trace("socDatagramAddress(%.17g) = %s", h, shown(got).c_str());
    REQUIRE(got != nullptr, "socDatagramAddress gave a null pointer");
    REQUIRE(*got == '\0' || std::strcmp(got, LOOPBACK) == 0, "socDatagramAddress gave %s", got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr || e->kind != Kind::DATAGRAM)
      REQUIRE(*got == '\0', "socDatagramAddress(%.17g) gave %s for no datagram socket", h, got);
    if (*got != '\0') checkFrontDatagram(h, "socDatagramAddress");
  }

  void datagramPort() {
    double h = socketHandle();
    double got = quietly("socDatagramPort", [&] { return socDatagramPort(h); });
    trace("socDatagramPort(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socDatagramPort(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    REQUIRE(wholeWithin(got, 0, 65535), "socDatagramPort gave %.17g", got);
    if (e->kind != Kind::DATAGRAM) REQUIRE(got == 0, "socDatagramPort(%.17g) of a stream or listener", h);
    if (got > 0) checkFrontDatagram(h, "socDatagramPort");
  }

  // Half only look, the rest wait up to 20 ms: an input must stay quick.
  double waitTime() {
    static const double ODD[] = {std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::infinity(),
                                 -1,
                                 -0.0,
                                 5e-324,
                                 0.0004,
                                 0.0005,
                                 0.0195};
    std::uint8_t choice = in_.byte();
    if (choice < 0x80) return 0;
    return choice < 0xD8 ? (choice % 21) / 1000.0 : ODD[choice % std::size(ODD)];
  }

  // Whether nothing can have come for the stream: its other end is open and
  // has sent nothing.
  bool nothingFor(const Endpoint& e) {
    if (!connected(e)) return false;
    if (e.peer == 0) return true;  // not accepted yet: nothing can send to it
    const Endpoint* other = model_.socket(e.peer);
    return other != nullptr && other->sent == 0;
  }

  void waitForAny() {
    double seconds = waitTime();
    double got = quietly("socWait", [&] { return socWait(seconds); });
    trace("socWait(%.17g) = %.17g", seconds, got);
    if (got == 0) return;
    Endpoint* e = got == std::trunc(got) && got > 0 ? model_.socket(referenceHandle(got)) : nullptr;
    REQUIRE(e != nullptr, "socWait gave %.17g, no socket of ours", got);
    if (e->kind == Kind::LISTENER && !e->has(SF_UDP))
      REQUIRE(!e->backlog.empty(), "socWait gave listener %.17g with no connection waiting", got);
    REQUIRE(e->newsUntold || !nothingFor(*e), "socWait gave stream %.17g, to which nothing came", got);
    // News is told once; room may return again only after a later refusal.
    e->newsUntold = false;
  }

  void pending() {
    double h = socketHandle();
    double got = quietly("socPending", [&] { return socPending(h); });
    trace("socPending(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socPending(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    double most = e->stream() && e->sendQueue > 0 ? static_cast<double>(e->sent) : 0;
    REQUIRE(wholeWithin(got, 0, most), "socPending(%.17g) gave %.17g, at most %.17g", h, got, most);
  }

  void shutdown() {
    double h = socketHandle();
    double got = quietly("socShutdown", [&] { return socShutdown(h); });
    trace("socShutdown(%.17g) = %.17g", h, got);
    Endpoint* e = model_.socket(referenceHandle(h));
    if (e == nullptr) {
      REQUIRE(got == -1, "socShutdown(%.17g) of no socket gave %.17g", h, got);
      return;
    }
    if (!e->stream()) {
      REQUIRE(got == 0, "socShutdown(%.17g) of a listener or datagram socket gave %.17g", h, got);
      REQUIRE(std::strcmp(socError(h), "not a stream") == 0, "socShutdown(%.17g) gave no reason", h);
      return;
    }
    REQUIRE(got == 0 || got == 1, "socShutdown gave %.17g", got);
    if (connected(*e) || e->shutDown) REQUIRE(got == 1, "socShutdown(%.17g) of an open stream gave 0", h);
    if (got == 0) return;
    e->shutDown = true;
    if (Endpoint* other = model_.socket(e->peer)) other->peerGone = true;  // it reads the end
  }

  void version() {
    const char* got = quietly("scriptsockVersion", [&] { return scriptsockVersion(); });
    trace("scriptsockVersion() = %s", shown(got).c_str());
    REQUIRE(got != nullptr && std::strcmp(got, SCRIPTSOCK_VERSION) == 0, "scriptsockVersion gave %s",
            shown(got).c_str());
  }

  // One row per export, named as the library exports it.
  struct Export {
    const char* name;
    void (Run::*drive)();
  };
  static const Export EXPORTS[];

  InputReader& in_;
  Model model_;
};

// The first fifteen keep the places they had, so that the committed seeds
// still make the calls they were written for.
const Run::Export Run::EXPORTS[] = {
    {"socCreate", &Run::create},
    {"socAccept", &Run::accept},
    {"socDestroy", &Run::destroy},
    {"socReceiveReal", &Run::receiveReal},
    {"socReceiveString", &Run::receiveString},
    {"socReceiveToken", &Run::receiveToken},
    {"socPeek", &Run::peek},
    {"socSendToken", &Run::sendToken},
    {"socSendBuffer", &Run::sendBuffer},
    {"socIpAddress", &Run::ipAddress},
    {"bufferCreate", &Run::createBuffer},
    {"bufferAdd", &Run::addToBuffer},
    {"bufferDestroy", &Run::destroyBuffer},
    {"sha256", &Run::digest},
    {"internetStatus", &Run::status},
    {"socStatus", &Run::socketStatus},
    {"socError", &Run::failureReason},
    {"socOption", &Run::option},
    {"socLocalPort", &Run::localPort},
    {"socDatagramSize", &Run::datagramSize},
    {"socDatagramAddress", &Run::datagramAddress},
    {"socDatagramPort", &Run::datagramPort},
    {"socWait", &Run::waitForAny},
    {"socAvailable", &Run::availableBytes},
    {"scriptsockVersion", &Run::version},
    {"socPending", &Run::pending},
    {"socShutdown", &Run::shutdown},
    {"socAddressFamily", &Run::addressFamily},
    {"socTlsStart", &Run::tlsStart},
    {"socTlsStatus", &Run::tlsStatus},
    {"socTlsTrust", &Run::tlsTrust},
    {"socTlsInfo", &Run::tlsStatus},
    {"socReceiveBuffer", &Run::receiveIntoBuffer},
    {"bufferSize", &Run::sizeOfBuffer},
    {"bufferRead", &Run::readFromBuffer},
    {"bufferReadText", &Run::readTextFromBuffer},
    {"bufferSeek", &Run::seekInBuffer},
    {"bufferClear", &Run::clearBuffer},
    {"bufferSha256", &Run::bufferDigest},
    {"bufferSave", &Run::saveBuffer},
    {"bufferLoad", &Run::loadBuffer},
};

void Run::step() { (this->*EXPORTS[in_.byte() % std::size(EXPORTS)].drive)(); }

}  // namespace

// Only inside the network sandbox, as every test program: no socket, name
// or address an input makes up can reach beyond this machine. socWait makes
// its wake on first use and keeps it until unload: made before the first
// input, so that each input's descriptors compare like with like.
extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
  if (!testhost::networkIsSandboxed()) {
    std::fprintf(stderr, "%s: not inside a network sandbox; run it with fuzz/run\n", (*argv)[0]);
    std::exit(1);
  }
  socWait(0);
  char folder[] = "/tmp/scriptsock-fuzz-files-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fileFolder = folder;
  std::atexit([] {
    for (const char* name : {"/file0", "/file1", "/file2"}) std::remove((fileFolder + name).c_str());
    ::rmdir(fileFolder.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int descriptorsBefore = countEntries("/proc/self/fd"), threadsBefore = countEntries("/proc/self/task");
  InputReader in(data, size);
  Run run(in);
  while (!in.done()) run.step();
  run.end();
  int descriptors = countEntries("/proc/self/fd");
  REQUIRE(descriptors == descriptorsBefore, "%d descriptors open, %d before", descriptors, descriptorsBefore);
  int threads = threadsSettledTo(threadsBefore);
  REQUIRE(threads == threadsBefore, "%d threads running, %d before", threads, threadsBefore);
  return 0;
}
