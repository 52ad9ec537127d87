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
#include <cstring>
#include <string>
#include <vector>

#include "support/library_host.h"
#include "support/peer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

using Clock = std::chrono::steady_clock;
using testhost::LibraryHost;
using testhost::PlainSocket;
using testhost::text;

const int EXIT_LIMIT_MS = 3000;  // from the child's last word to its end

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <typename Condition>
bool eventually(Condition condition, int timeoutMs) {
  auto start = Clock::now();
  for (;;) {
    if (condition()) return true;
    if (msSince(start) >= timeoutMs) return false;
    testhost::sleepMilliseconds(5);
  }
}

// ---- the child: threaded sockets left open at exit --------------------------

struct Open {
  double udp = -1, listener = -1, client = -1, accepted = 0, peerClient = -1;
  std::uint16_t udpPort = 0;
  PlainSocket peerListener, peerConnection, farClient;
};

}  // namespace

// Left to the process's end on purpose: nothing here is ever unloaded or
// closed. Held with external linkage, so that no store is optimised away and
// a leak checker sees them reachable.
void* keptHost = nullptr;
void* keptSockets = nullptr;

namespace {

Open* held = nullptr;

// A listener on a port free right now. freePort() vouches for UDP only; the
// same TCP port may still hold an earlier connection in TIME_WAIT, which
// stops a listener without SO_REUSEADDR, so a few candidates are tried.
double listenOnSomeFreePort(LibraryHost& host, double flags, std::uint16_t& port) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = testhost::freePort();
    double listener = host.x.socCreate(flags, port, text(""));
    if (listener > 0) return listener;
  }
  return -1;
}

bool openThreaded(LibraryHost& host) {
  auto& x = host.x;
  Open& o = *held;
  o.udpPort = testhost::freePort();
  o.udp = x.socCreate(2 | 4, o.udpPort, text(""));
  std::uint16_t listenPort = 0;
  o.listener = listenOnSomeFreePort(host, 8 | 4, listenPort);
  o.client = x.socCreate(4, listenPort, text("127.0.0.1"));
  if (o.udp <= 0 || o.listener <= 0 || o.client <= 0) return false;
  if (!eventually([&] { return (o.accepted = x.socAccept(o.listener)) > 0; }, 2000)) return false;
  o.peerListener = PlainSocket::listenTcp();
  o.peerClient = x.socCreate(4, o.peerListener.port(), text("127.0.0.1"));
  if (o.peerClient <= 0) return false;
  o.peerConnection = o.peerListener.accept(2000);
  // A plain client at the library's listener too, accepted threaded.
  o.farClient = PlainSocket::connectTcp(listenPort);
  double second = 0;
  if (!eventually([&] { return (second = x.socAccept(o.listener)) > 0; }, 2000)) return false;
  // Each reader delivers once: all are running before the exit.
  PlainSocket sender = PlainSocket::bindUdp();
  sender.sendTo("u", o.udpPort);
  o.peerConnection.sendAll("p");
  o.farClient.sendAll("f");
  x.socSendToken(o.client, text("c"), 0, text(""));
  x.socSendToken(o.accepted, text("a"), 0, text(""));
  return eventually(
      [&] {
        return x.socPeek(o.udp, 0, 1) == 1 && x.socPeek(o.peerClient, 0, 1) == 1 && x.socPeek(second, 0, 1) == 1 &&
               x.socPeek(o.accepted, 0, 1) == 1 && x.socPeek(o.client, 0, 1) == 1;
      },
      2000);
}

// Keeps every plain far end sending until the process ends.
void floodLoop() {
  PlainSocket sender = PlainSocket::bindUdp();
  std::string chunk(512, 'x');
  for (;;) {
    sender.sendTo(chunk, held->udpPort);
    held->peerConnection.sendAll(chunk);
    held->farClient.sendAll(chunk);
    testhost::sleepMilliseconds(1);  // steady traffic, not an ever-growing queue
  }
}

#if defined(_WIN32)
DWORD WINAPI floodEntry(LPVOID) {
  floodLoop();
  return 0;
}
bool startFlood() {
  HANDLE h = CreateThread(nullptr, 0, floodEntry, nullptr, 0, nullptr);
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}
#else
void* floodEntry(void*) {
  floodLoop();
  return nullptr;
}
bool startFlood() {
  pthread_t t;
  if (pthread_create(&t, nullptr, floodEntry, nullptr) != 0) return false;
  pthread_detach(t);
  return true;
}
#endif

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
  if (mode == "busy" && !startFlood()) return 1;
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

#if defined(_WIN32)
using Child = HANDLE;
#else
using Child = pid_t;
#endif

bool startSelf(const std::vector<std::string>& arguments, Child& child) {
#if defined(_WIN32)
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  std::string line = std::string("\"") + path + "\"";
  for (const std::string& a : arguments) line += " " + a;
  std::vector<char> command(line.begin(), line.end());
  command.push_back('\0');
  STARTUPINFOA start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  if (!CreateProcessA(path, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &started))
    return false;
  CloseHandle(started.hThread);
  child = started.hProcess;
  return true;
#else
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("exit_with_threads"));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0;
#endif
}

// The child's exit code; -1 when it had to be killed after timeoutMs.
int waitForChild(Child child, int timeoutMs) {
#if defined(_WIN32)
  if (WaitForSingleObject(child, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
    TerminateProcess(child, 99);
    WaitForSingleObject(child, 5000);
    CloseHandle(child);
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(child, &code);
  CloseHandle(child);
  if (code != 0) std::fprintf(stderr, "child exit code 0x%lx\n", static_cast<unsigned long>(code));
  return static_cast<int>(code);
#else
  auto start = Clock::now();
  int status = 0;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0) return -2;
    if (msSince(start) >= timeoutMs) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    testhost::sleepMilliseconds(5);
  }
  if (WIFSIGNALED(status)) {
    std::fprintf(stderr, "child ended by signal %d\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
#endif
}

int drive(const std::string& mode) {
  PlainSocket report = PlainSocket::bindUdp();
  Child child;
  auto started = Clock::now();
  if (!startSelf({mode, std::to_string(report.port())}, child)) {
    std::fprintf(stderr, "FAIL: cannot start the child\n");
    return 1;
  }
  std::string word;
  bool heard = report.receiveDatagram(word, 15000);
  auto exiting = Clock::now();
  int code = waitForChild(child, heard ? EXIT_LIMIT_MS + 5000 : 1000);
  long long exitMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exiting).count();
  std::printf("%s: child ran %lld ms, exit took %lld ms, exit code %d\n", mode.c_str(), msSince(started), exitMs,
              code);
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
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drive" && argc > 2) return drive(argv[2]);
  if ((mode == "exit" || mode == "return" || mode == "busy") && argc > 2)
    return runChild(mode, static_cast<std::uint16_t>(std::atoi(argv[2])));
  std::fprintf(stderr, "usage: exit_with_threads drive exit|return|busy\n");
  return 2;
}
