// The process ends while the library is still loaded and its reader threads
// wait in their receives (or are busy delivering). On Linux the library's
// teardown then runs inside exit(); on Windows the system ends the threads
// before the DLL hears of it. Either way the process must end at once with
// exit code 0.
//
//   exit_with_threads drive MODE   runs "exit_with_threads MODE" as a child and
//                                  times its exit; MODE is one of:
//   exit     calls exit(0) with idle threaded sockets open
//   return   returns 0 from main instead
//   busy     calls exit(0) while plain peers keep sending to every socket
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/threaded_set.h"
#include "support/timing.h"

namespace {

using testhost::Clock;
using testhost::eventually;
using testhost::LibraryHost;
using testhost::msSince;
using testhost::PlainSocket;

const int EXIT_LIMIT_MS = 3000;  // from the child's last word to its end

// ---- the child: threaded sockets left open at exit --------------------------

// Every threaded kind, and a plain client at the library's listener too,
// accepted threaded.
struct Open {
  testhost::ThreadedSet set;
  double farAccepted = 0;
  PlainSocket farClient;
};

}  // namespace

// Left to the process's end on purpose: nothing here is ever unloaded or
// closed. Held with external linkage, so that no store is optimised away and
// a leak checker sees them reachable.
void* keptHost = nullptr;
void* keptSockets = nullptr;

namespace {

Open* held = nullptr;

// Each reader delivers once: all are running before the exit.
bool openThreaded(LibraryHost& host) {
  auto& x = host.x;
  Open& o = *held;
  if (const char* failed = testhost::openThreadedSet(host, o.set)) {
    std::fprintf(stderr, "child: failed: %s\n", failed);
    return false;
  }
  o.farClient = PlainSocket::connectTcp(o.set.listenPort);
  o.farAccepted = testhost::acceptWithin(x, o.set.listener, 2000);
  if (o.farAccepted <= 0) return false;
  o.farClient.sendAll("f");
  return eventually([&] { return x.socPeek(o.farAccepted, 0, 1) == 1; }, 2000);
}

// Keeps every plain far end sending until the process ends.
void floodLoop() {
  PlainSocket sender = PlainSocket::bindUdp();
  std::string chunk(512, 'x');
  for (;;) {
    sender.sendTo(chunk, held->set.udpPort);
    held->set.peerConnection.sendAll(chunk);
    held->farClient.sendAll(chunk);
    testhost::sleepMilliseconds(1);  // steady traffic, not an ever-growing queue
  }
}

int runChild(const std::string& mode, std::uint16_t reportPort) {
  auto host = new LibraryHost;
  keptHost = host;
  if (!host->loaded()) {
    std::fprintf(stderr, "child: cannot load %s\n", testhost::defaultLibraryPath().c_str());
    return 1;
  }
  held = new Open;
  keptSockets = held;
  if (!openThreaded(*host)) {
    std::fprintf(stderr, "child: threaded sockets did not open or deliver\n");
    return 1;
  }
  if (mode == "busy" && !testhost::startDetached(floodLoop)) return 1;
  testhost::sleepMilliseconds(100);  // idle readers are back in their receives; busy ones deliver
  std::printf("child: %s with threaded sockets open (threads %d)\n", mode.c_str(), testhost::threadCount());
  std::fflush(stdout);
  // The last word before the exit, for the driver to time the exit from.
  PlainSocket report = PlainSocket::bindUdp();
  report.sendTo("exiting", reportPort);
  if (mode == "return") return 0;
  std::exit(0);
}

// ---- the driver --------------------------------------------------------------

int drive(const std::string& mode) {
  PlainSocket report = PlainSocket::bindUdp();
  testhost::ChildProcess child;
  auto started = Clock::now();
  if (!child.startSelf({mode, std::to_string(report.port())})) {
    std::fprintf(stderr, "FAIL: cannot start the child\n");
    return 1;
  }
  std::string word;
  bool heard = report.receiveDatagram(word, 15000);
  auto exiting = Clock::now();
  int code = child.wait(heard ? EXIT_LIMIT_MS + 5000 : 1000);
  long long exitMs = msSince(exiting);
  std::printf("%s: child ran %lld ms, exit took %lld ms, exit code %d\n", mode.c_str(), msSince(started),
              exitMs, code);
  if (!heard) {
    std::fprintf(stderr, "FAIL: the child never reached its exit\n");
    return 1;
  }
  if (code == -1) {
    std::fprintf(stderr, "FAIL: the child hung in its exit and was killed\n");
    return 1;
  }
  if (code != 0) {
    std::fprintf(stderr, "FAIL: the child's exit code is %d, not 0\n", code);
    return 1;
  }
  if (exitMs >= EXIT_LIMIT_MS) {
    std::fprintf(stderr, "FAIL: the exit took %lld ms (limit %d)\n", exitMs, EXIT_LIMIT_MS);
    return 1;
  }
  std::printf("ok\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drive" && argc > 2) return drive(argv[2]);
  if ((mode == "exit" || mode == "return" || mode == "busy") && argc > 2)
    return runChild(mode, static_cast<std::uint16_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: exit_with_threads drive exit|return|busy\n");
  return 2;
}
