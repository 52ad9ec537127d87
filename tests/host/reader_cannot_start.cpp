// A threaded socket whose reader thread cannot start must still receive: it
// works as a polled socket instead, whether socCreate or socAccept made it.
//
// Linux: a child process that may start no thread at all (RLIMIT_NPROC 0,
// as another user when run as root, since root is exempt) opens a threaded
// client and accepts from a threaded listener.
// Windows: a 32-bit host without the upper 2 GiB runs out of room for thread
// stacks after some hundreds of threaded sockets under Wine (at least 1 MiB of
// stack and about 2 MiB more each); every one of many more connections must
// receive, and the host must be able to allocate afterwards. The same runs
// with fewer connections elsewhere, where every reader starts.
//
//   reader_cannot_start         both parts (the first on Linux only)
//   reader_cannot_start child   the Linux child without threads
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "load/load_limits.h"
#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/stream_pattern.h"
#include "support/timing.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

using testhost::eventually;
using testhost::LibraryHost;
using testhost::PlainSocket;
using testhost::SF_LISTEN;
using testhost::SF_THREADED;
using testhost::text;

const std::size_t STREAM = 256u << 10;  // many receives' worth: the pump must come back for more
const int RECEIVE_LIMIT_MS = 10000;

#if defined(_WIN32) && !defined(_WIN64)
const int CONNECTIONS = 800;
#else
const int CONNECTIONS = 100;
#endif
const int CLIENTS = 4;  // made by socCreate once threads have run out

std::string streamBytes(std::size_t count) {
  std::string bytes(count, '\0');
  testhost::StreamPattern pattern;
  pattern.fill(&bytes[0], count);
  return bytes;
}

// One socket's side of the exchange: a line, then `count` bytes of the
// pattern, taken as far as they have arrived.
struct Expected {
  Expected(double handle, std::string firstLine, std::size_t bytes)
      : socket(handle), line(firstLine), count(bytes) {}

  double socket;
  std::string line;
  std::size_t count;
  bool lineArrived = false;
  testhost::StreamPattern pattern;
  std::string fault;

  bool done() const { return !fault.empty() || (lineArrived && pattern.offset() == count); }

  void takeArrivals(LibraryHost& host) {
    if (!lineArrived) {
      std::string got = host.x.socReceiveToken(socket, text("\n"));
      if (got.empty()) return;
      lineArrived = true;
      if (got != line) fault = "the line '" + got + "' where '" + line + "' was sent";
    }
    while (!done()) {
      std::size_t left = count - pattern.offset();
      const char* bytes = host.x.socReceiveString(socket, 0, left < 1024 ? left : 1024);
      if (bytes[0] == '\0') return;
      if (!pattern.take(bytes, std::strlen(bytes))) fault = pattern.fault();
    }
  }

  std::string verdict() const {
    if (!fault.empty()) return fault;
    if (!lineArrived) return "no line arrived";
    if (pattern.offset() != count)
      return std::to_string(pattern.offset()) + " of " + std::to_string(count) + " bytes arrived";
    return "";
  }
};

// Reads every socket until all has arrived or the time is up; how many
// received everything in order, and the first fault.
int receiveAll(LibraryHost& host, std::vector<Expected>& sockets, std::string& firstFault) {
  eventually(
      [&] {
        bool all = true;
        for (Expected& e : sockets) {
          if (!e.done()) e.takeArrivals(host);
          all = all && e.done();
        }
        return all;
      },
      RECEIVE_LIMIT_MS);
  int complete = 0;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    std::string fault = sockets[i].verdict();
    if (fault.empty())
      ++complete;
    else if (firstFault.empty())
      firstFault = "socket " + std::to_string(i + 1) + ": " + fault;
  }
  return complete;
}

bool report(const char* what, const std::string& fault) {
  if (!fault.empty()) std::fprintf(stderr, "FAIL: %s: %s\n", what, fault.c_str());
  return fault.empty();
}

#if !defined(_WIN32)

void* idle(void*) { return nullptr; }

bool threadsCannotStart() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, idle, nullptr) != 0) return true;
  pthread_join(thread, nullptr);
  return false;
}

enum Failure {
  NOT_LOADED = 3,
  NO_LIMIT,
  THREADS_START,
  NOT_CONNECTED,
  READER_STARTED,
  NOT_RECEIVED,
  NOT_DESTROYED
};

int child() {
  LibraryHost host;
  if (!host.loaded()) return NOT_LOADED;
  PlainSocket plainListener = PlainSocket::listenTcp();
  std::uint16_t port = 0;
  double listener = testhost::listenOnSomeFreePort(host, SF_THREADED + SF_LISTEN, port);
  // Root starts threads whatever its limit says; nobody may start none.
  rlimit none{0, 0};
  if (geteuid() == 0 && setuid(65534) != 0) return NO_LIMIT;
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return NO_LIMIT;
  if (!threadsCannotStart()) return THREADS_START;
  const int threadsBefore = testhost::threadCount();

  double client = host.x.socCreate(SF_THREADED, plainListener.port(), text("127.0.0.1"));
  PlainSocket clientPeer = plainListener.accept();
  PlainSocket acceptedPeer = PlainSocket::connectTcp(port);
  double accepted = 0;
  eventually([&] { return (accepted = host.x.socAccept(listener)) > 0; }, 5000);
  if (listener <= 0 || client <= 0 || accepted <= 0 || !clientPeer.valid() || !acceptedPeer.valid())
    return NOT_CONNECTED;
  if (testhost::threadCount() != threadsBefore) return READER_STARTED;

  const std::string stream = streamBytes(STREAM);
  if (!clientPeer.sendAll("to the client\n" + stream) || !acceptedPeer.sendAll("to the accepted\n" + stream))
    return NOT_RECEIVED;
  std::vector<Expected> expected{{client, "to the client", STREAM}, {accepted, "to the accepted", STREAM}};
  std::string fault;
  receiveAll(host, expected, fault);
  if (!report("socCreate with flags 4 (1), socAccept from flags 12 (2)", fault)) return NOT_RECEIVED;
  std::puts("reader cannot start: a threaded client and an accepted connection received without one");
  bool destroyed = host.x.socDestroy(client) == 1 && host.x.socDestroy(accepted) == 1;
  return destroyed && host.x.socDestroy(listener) == 1 ? 0 : NOT_DESTROYED;
}

bool noThreadsAtAll() {
  testhost::ChildProcess process;
  if (!process.startSelf({"child"})) return false;
  int code = process.wait(60000);
  if (code != 0) std::fprintf(stderr, "FAIL: the child without threads ended with %d\n", code);
  return code == 0;
}

#endif

// Threaded connections until the threads run out and beyond, accepted from a
// threaded listener, then a few threaded clients; each peer sends a line of
// its own and a short stream.
bool manyThreadedSockets() {
  testhost::raiseDescriptorLimit();
  LibraryHost host;
  if (!host.loaded()) return report("load", "the library did not load");
  {
    // A sanitizer starts a helper thread with the first thread: let it be
    // in the count before.
    testhost::Background first([] {});
  }
  const int threadsBefore = testhost::threadCount();
  std::uint16_t port = 0;
  double listener = testhost::listenOnSomeFreePort(host, SF_THREADED + SF_LISTEN, port);
  PlainSocket plainListener = PlainSocket::listenTcp();
  if (listener <= 0 || !plainListener.valid()) return report("listen", "no listener");

  std::vector<PlainSocket> peers;
  std::vector<double> sockets;
  for (int i = 0; i < CONNECTIONS + CLIENTS; ++i) {
    double socket = 0;
    if (i < CONNECTIONS) {
      peers.push_back(PlainSocket::connectTcp(port));
      eventually([&] { return (socket = host.x.socAccept(listener)) > 0; }, 5000);
    } else {
      socket = host.x.socCreate(SF_THREADED, plainListener.port(), text("127.0.0.1"));
      peers.push_back(plainListener.accept());
    }
    if (socket <= 0 || !peers.back().valid())
      return report("connect", "connection " + std::to_string(i + 1) + " was not made");
    sockets.push_back(socket);
  }
  const int readers = testhost::threadCount() - threadsBefore;
  std::printf("reader cannot start: %d threaded sockets, %d reader threads running\n", CONNECTIONS + CLIENTS,
              readers);
#if defined(_WIN32) && !defined(_WIN64)
  // Else nothing here was without its reader, and the test proved nothing.
  if (testhost::underWine() && readers >= CONNECTIONS)
    return report("threads", "every reader started; the host did not run out of room for threads");
#endif

  const std::string stream = streamBytes(STREAM / 64);
  for (std::size_t i = 0; i < peers.size(); ++i)
    if (!peers[i].sendAll("socket " + std::to_string(i + 1) + "\n" + stream))
      return report("send", "peer " + std::to_string(i + 1) + " could not send");
  std::vector<Expected> expected;
  for (std::size_t i = 0; i < sockets.size(); ++i)
    expected.emplace_back(sockets[i], "socket " + std::to_string(i + 1), stream.size());
  std::string firstFault;
  const int received = receiveAll(host, expected, firstFault);
  std::printf("reader cannot start: %d of %zu threaded sockets received\n", received, sockets.size());
  if (!report("receive", firstFault)) return false;

  for (double socket : sockets)
    if (host.x.socDestroy(socket) != 1) return report("destroy", "a socket was not destroyed");
  if (host.x.socDestroy(listener) != 1) return report("destroy", "the listener was not destroyed");
  if (!eventually([&] { return testhost::threadCount() == threadsBefore; }, 10000))
    return report("destroy", "reader threads outlived their sockets");
  // The stacks' room is given back: a large block fits again.
  const std::size_t large = 64u << 20;
  std::unique_ptr<char[]> block(new (std::nothrow) char[large]);
  if (!block) return report("allocate", "64 MiB could not be allocated after the sockets were freed");
  std::memset(block.get(), 1, large);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
    // Straight out: a leak check at exit would need a thread of its own.
    int code = child();
    std::fflush(stdout);
    testhost::endProcessNow(code);
  }
#endif
  (void)argc;
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  bool passed = true;
#if !defined(_WIN32)
  passed &= noThreadsAtAll();
#endif
  passed &= manyThreadedSockets();
  return passed ? 0 : 1;
}
