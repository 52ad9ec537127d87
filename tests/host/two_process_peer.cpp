// Two instances of the library in two processes, talking over TCP and UDP on
// loopback: typed values, a line and a buffer each way, and a datagram each
// way whose sender both sides see as 127.0.0.1. The server side runs its
// sockets threaded, the client side unthreaded, so both read paths meet.
//
//   two_process_peer server PORT   listens on TCP PORT, datagrams on UDP PORT
//   two_process_peer client PORT   the other side
//   two_process_peer both          runs the server as a child process and the
//                                  client itself, and checks both ended well
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace {

using testhost::Clock;
using testhost::eventually;
using testhost::LibraryHost;
using testhost::msSince;
using testhost::SF_LISTEN;
using testhost::SF_THREADED;
using testhost::SF_UDP;
using testhost::text;
using testhost::VT_BYTE;
using testhost::VT_DOUBLE;
using testhost::VT_FLOAT;
using testhost::VT_INT;
using testhost::VT_SHORT;
using testhost::VT_STRING;

// Names the process in each message. The role functions set it on entry, and runBoth sets it back
// after running the client in its own process.
const char* role = "driver";
// Counts failed checks of this process alone; a server run as a child reports its own through its
// exit code.
int failures = 0;

// Records a failure and hands the verdict back, so the caller chooses: return when later steps
// depend on it, or carry on and let the count decide the exit code.
bool check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: FAIL: %s\n", role, what);
    ++failures;
  }
  return ok;
}

// Compares exactly, with no tolerance, because each value sent fits its wire type without
// rounding: 0.5 and -1.25 are exact as floats. On a mismatch, %.17g prints enough digits to tell
// any two doubles apart.
bool checkReal(double got, double expected, const char* what) {
  if (got == expected) return true;
  std::fprintf(stderr, "%s: FAIL: %s: got %.17g, expected %.17g\n", role, what, got, expected);
  ++failures;
  return false;
}

bool checkText(const char* got, const char* expected, const char* what) {
  if (std::strcmp(got, expected) == 0) return true;
  std::fprintf(stderr, "%s: FAIL: %s: got \"%s\", expected \"%s\"\n", role, what, got, expected);
  ++failures;
  return false;
}

// ---- the watchdog: a role that overruns ends its process ---------------------

const int ROLE_LIMIT_MS = 20000;

// Runs on a detached thread from the start of main, so the limit covers the whole process: for
// "both" that is the port probe, the client and the wait for the server. Exit code 3 sets an
// overrun apart from a failed check (1) and bad usage (2).
void watchdogLoop() {
  testhost::sleepMilliseconds(ROLE_LIMIT_MS);
  std::fprintf(stderr, "%s: FAIL: still running after %d ms\n", role, ROLE_LIMIT_MS);
  std::fflush(stderr);
  testhost::endProcessNow(3);
}

// ---- what travels ----------------------------------------------------------

const char* const REQUEST_LINE = "hello over tcp";
// 34 bytes in the order the client adds them: int, short, byte, float, double, then 14 characters
// and a newline. Change it together with the request, or the server's peek waits for the wrong
// amount.
const int REQUEST_SIZE = 4 + 2 + 1 + 4 + 8 + 15;  // the values, then the line and its newline

const char* const REPLY_LINE = "reply over tcp";
// 37 bytes: double, float, int, short, byte, the 3 characters of "end" without a terminator, then
// the line and its newline.
const int REPLY_SIZE = 8 + 4 + 4 + 2 + 1 + 3 + 15;

// ---- the server ------------------------------------------------------------

int runServer(std::uint16_t port) {
  role = "server";
  LibraryHost host;
  auto& x = host.x;
  if (!check(host.loaded(), "library loads")) return 1;
  // Opened before the listener, so a client that has connected can count on the UDP port being
  // bound. The ping is sent only once and would otherwise be lost.
  double udp = x.socCreate(SF_UDP + SF_THREADED, port, text(""));
  double listener = x.socCreate(SF_LISTEN + SF_THREADED, port, text(""));
  if (!check(udp > 0 && listener > 0, "threaded UDP socket and threaded listener open")) return 1;
  std::printf("server: listening on TCP and UDP port %u\n", port);

  double connection = testhost::acceptWithin(x, listener, 15000);
  if (!check(connection > 0, "a client connects within 15 s")) return 1;
  checkText(x.socIpAddress(connection), "127.0.0.1", "the connection's peer address");
  if (!check(eventually([&] { return x.socPeek(connection, 0, REQUEST_SIZE) == 1; }, 5000),
             "the whole request arrives within 5 s"))
    return 1;
  // Values carry no type tags, so the reads must follow the order of the writes. The numbers
  // expose a wrong sign: -2 read as an unsigned short would be 65534, and 255 read as a signed
  // byte would be -1.
  checkReal(x.socReceiveReal(connection, VT_INT), -123456, "VT_INT");
  checkReal(x.socReceiveReal(connection, VT_SHORT), -2, "VT_SHORT");
  checkReal(x.socReceiveReal(connection, VT_BYTE), 255, "VT_BYTE");
  checkReal(x.socReceiveReal(connection, VT_FLOAT), 0.5, "VT_FLOAT");
  checkReal(x.socReceiveReal(connection, VT_DOUBLE), 3.141592653589793, "VT_DOUBLE");
  checkText(x.socReceiveToken(connection, text("\n")), REQUEST_LINE, "the request line");

  // Mostly edge values: a tiny negative double, the largest 32-bit int, the smallest 16-bit short
  // and a zero byte.
  double reply = x.bufferCreate();
  x.bufferAdd(reply, VT_DOUBLE, -2.5e-300, nullptr);
  x.bufferAdd(reply, VT_FLOAT, -1.25, nullptr);
  x.bufferAdd(reply, VT_INT, 2147483647, nullptr);
  x.bufferAdd(reply, VT_SHORT, -32768, nullptr);
  x.bufferAdd(reply, VT_BYTE, 0, nullptr);
  x.bufferAdd(reply, VT_STRING, 3, text("end"));
  check(x.socSendBuffer(connection, reply, 0, text("")) == 1, "the reply buffer is sent");
  check(x.socSendToken(connection, text("reply over tcp\n"), 0, text("")) == 1, "the reply line is sent");

  // The client names its own UDP port in its datagram.
  if (!check(eventually([&] { return x.socPeek(udp, 0, 1) == 1; }, 5000), "a datagram arrives within 5 s"))
    return 1;
  // Copied into a string, so the parsing below does not depend on how long the library keeps the
  // returned text.
  std::string ping = x.socReceiveToken(udp, text("\n"));
  checkText(x.socIpAddress(udp), "127.0.0.1", "the datagram's sender");
  unsigned clientPort = 0;
  if (!check(
          std::sscanf(ping.c_str(), "udp ping %u", &clientPort) == 1 && clientPort > 0 && clientPort < 65536,
          "the datagram is a ping naming a port"))
    return 1;
  check(x.socSendToken(udp, text("udp pong\n"), clientPort, text("127.0.0.1")) == 1, "the pong is sent");

  // The client's last line says it got everything.
  if (check(eventually([&] { return x.socPeek(connection, 0, 4) == 1; }, 5000),
            "the client's last line arrives"))
    checkText(x.socReceiveToken(connection, text("\n")), "bye", "the client's last line");
  x.bufferDestroy(reply);
  check(x.socDestroy(connection) == 1 && x.socDestroy(listener) == 1 && x.socDestroy(udp) == 1,
        "the server's sockets are destroyed");
  std::printf("server: %s\n", failures == 0 ? "ok" : "failed");
  return failures == 0 ? 0 : 1;
}

// ---- the client --------------------------------------------------------------

int runClient(std::uint16_t port) {
  role = "client";
  LibraryHost host;
  auto& x = host.x;
  if (!check(host.loaded(), "library loads")) return 1;
  // The ping carries this number as text, and the server sends its pong there.
  std::uint16_t ownPort = testhost::freePort();
  double udp = x.socCreate(SF_UDP, ownPort, text(""));
  if (!check(udp > 0, "unthreaded UDP socket opens")) return 1;

  // The server process may still be starting: retry until it listens.
  double tcp = -1;
  auto start = Clock::now();
  if (!check(eventually([&] { return (tcp = x.socCreate(0, port, text("127.0.0.1"))) > 0; }, 15000),
             "connects to the server within 15 s"))
    return 1;
  std::printf("client: connected after %lld ms\n", msSince(start));
  checkText(x.socIpAddress(tcp), "127.0.0.1", "the connection's peer address");

  double request = x.bufferCreate();
  x.bufferAdd(request, VT_INT, -123456, nullptr);
  x.bufferAdd(request, VT_SHORT, -2, nullptr);
  x.bufferAdd(request, VT_BYTE, 255, nullptr);
  x.bufferAdd(request, VT_FLOAT, 0.5, nullptr);
  x.bufferAdd(request, VT_DOUBLE, 3.141592653589793, nullptr);
  check(x.socSendBuffer(tcp, request, 0, text("")) == 1, "the request buffer is sent");
  check(x.socSendToken(tcp, text("hello over tcp\n"), 0, text("")) == 1, "the request line is sent");

  // An unthreaded socket takes bytes in only when it is called, so these repeated peeks also drive
  // the receiving.
  if (!check(eventually([&] { return x.socPeek(tcp, 0, REPLY_SIZE) == 1; }, 5000),
             "the whole reply arrives within 5 s"))
    return 1;
  checkReal(x.socReceiveReal(tcp, VT_DOUBLE), -2.5e-300, "reply VT_DOUBLE");
  checkReal(x.socReceiveReal(tcp, VT_FLOAT), -1.25, "reply VT_FLOAT");
  checkReal(x.socReceiveReal(tcp, VT_INT), 2147483647, "reply VT_INT");
  checkReal(x.socReceiveReal(tcp, VT_SHORT), -32768, "reply VT_SHORT");
  checkReal(x.socReceiveReal(tcp, VT_BYTE), 0, "reply VT_BYTE");
  checkText(x.socReceiveString(tcp, 0, 3), "end", "reply string");
  checkText(x.socReceiveToken(tcp, text("\n")), REPLY_LINE, "the reply line");
  // All 37 bytes are consumed by now and the server sends nothing more on this connection, so even
  // one byte left means a value was read at the wrong size.
  check(x.socPeek(tcp, 0, 1) == 0, "nothing follows the reply");

  // For port 50000 this is "udp ping 50000" and a newline, which the server needs to find the end
  // of the token.
  std::string ping = "udp ping " + std::to_string(ownPort) + "\n";
  check(x.socSendToken(udp, text(ping.c_str()), port, text("127.0.0.1")) == 1, "the ping is sent");
  if (check(eventually([&] { return x.socPeek(udp, 0, 9) == 1; }, 5000), "the pong arrives within 5 s")) {
    checkText(x.socReceiveToken(udp, text("\n")), "udp pong", "the pong");
    checkText(x.socIpAddress(udp), "127.0.0.1", "the pong's sender");
  }

  // Withheld after any failure, so the server misses its last line, waits out its 5 s and fails as
  // well.
  if (failures == 0) check(x.socSendToken(tcp, text("bye\n"), 0, text("")) == 1, "the last line is sent");
  x.bufferDestroy(request);
  check(x.socDestroy(tcp) == 1 && x.socDestroy(udp) == 1, "the client's sockets are destroyed");
  std::printf("client: %s\n", failures == 0 ? "ok" : "failed");
  return failures == 0 ? 0 : 1;
}

// ---- both: the server as a child process -------------------------------------

// A port free for UDP and for a listener right now (freePort() vouches for
// UDP only). A listener made and destroyed with no connection leaves nothing
// behind.
std::uint16_t portForServer() {
  LibraryHost host;
  std::uint16_t port = 0;
  double probe = host.loaded() ? testhost::listenOnSomeFreePort(host, SF_LISTEN, port) : -1;
  if (probe <= 0) return 0;
  host.x.socDestroy(probe);
  return port;
}

int runBoth() {
  std::uint16_t port = portForServer();
  if (port == 0) {
    std::fprintf(stderr, "driver: FAIL: no port to listen on\n");
    return 1;
  }
  // No wait for the server to be ready: the client retries its connection for up to 15 s.
  testhost::ChildProcess server;
  if (!server.startSelf({"server", std::to_string(port)})) {
    std::fprintf(stderr, "driver: FAIL: cannot start the server process\n");
    return 1;
  }
  auto start = Clock::now();
  int clientCode = runClient(port);
  // The 10 s count from the client's end. If the client fails at once, a server still waiting its
  // 15 s for a connection is ended here, and the code is -1.
  int serverCode = server.wait(10000);
  role = "driver";
  std::printf("driver: client exit %d, server exit %d, %lld ms\n", clientCode, serverCode, msSince(start));
  if (serverCode == -1) std::fprintf(stderr, "driver: FAIL: the server process hung and was killed\n");
  return clientCode == 0 && serverCode == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  testhost::startDetached(watchdogLoop);
  std::string mode = argc > 1 ? argv[1] : "";
  // Missing or non-numeric text gives 0, which the range checks below turn into the usage message.
  int port = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "both") return runBoth();
  if (mode == "server" && port > 0 && port < 65536) return runServer(static_cast<std::uint16_t>(port));
  if (mode == "client" && port > 0 && port < 65536) return runClient(static_cast<std::uint16_t>(port));
  std::fprintf(stderr, "usage: two_process_peer both | server PORT | client PORT\n");
  return 2;
}
