// wait-scale: socWait among 10,000 idle polled connections (datagram
// sockets under Wine) and one active connection, woken by a byte that arrives at a random moment: how late
// the wait returns and the CPU each wake costs, beside epoll_wait on the same number of raw sockets
// (natively). Also what a socWait(0) that finds nothing costs there. A child process, the "wait-scale-peers"
// role, holds the far ends of the idle connections.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "harness.h"
#include "late_wakes.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/child_process.h"
#include "support/peer.h"

#if !defined(_WIN32)
#include <sys/epoll.h>
#include <unistd.h>
#endif

namespace bench {
namespace {

using Wait = double(SCRIPTSOCK_CALL*)(double);

constexpr int IDLE = 10000;
constexpr WakePause WAKE_PAUSE{2, 6, 2468};
constexpr double CONNECT_SECONDS = 60;  // for every idle connection
#if defined(_WIN32)
const char IDLE_KIND[] = "datagram sockets";
#else
const char IDLE_KIND[] = "connections";
#endif

// ---- the far ends ---------------------------------------------------------

// Accepts COUNT connections on PORT and holds them until the first one ends.
int peersRole(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return 2;
  auto port = static_cast<std::uint16_t>(std::atoi(arguments[0].c_str()));
  int count = std::atoi(arguments[1].c_str());
  raw::raiseDescriptorLimit();
  raw::Socket listener = raw::Socket::listenTcp(port);
  if (!listener.valid()) return 3;
  std::vector<raw::Socket> held;
  held.reserve(static_cast<std::size_t>(count));
  while (static_cast<int>(held.size()) < count) {
    held.push_back(listener.accept());
    if (!held.back().valid()) return 4;
  }
  char byte;
  held.front().receive(&byte, 1);
  return 0;
}

BENCH_ROLE("wait-scale-peers", peersRole);

struct Figures {
  std::vector<double> lateMs;
  double cpuMsPerWake = -1;
  double emptyWaitMs = -1;  // one socWait(0) (or epoll_wait(0)) that finds nothing
};

#if !defined(_WIN32)
// A port free just now, for the child to listen on.
std::uint16_t freePort() {
  raw::Socket probe = raw::Socket::listenTcp();
  return probe.port();
}

// Runs `connect` COUNT times while the child accepts, retrying the first
// until its listener is up. False when one fails.
template <typename Connect>
bool connectIdle(testhost::ChildProcess& peers, std::uint16_t port, Connect connect) {
  if (!peers.startSelf({"--role", "wait-scale-peers", std::to_string(port), std::to_string(IDLE)}))
    return false;
  const double deadline = raw::nowSeconds() + CONNECT_SECONDS;
  while (!connect()) {
    if (raw::nowSeconds() > deadline) return false;
    testhost::sleepMilliseconds(20);
  }
  for (int i = 1; i < IDLE; ++i)
    if (!connect() || raw::nowSeconds() > deadline) return false;
  return true;
}
#endif

template <typename WaitOnce, typename LookOnce>
void measure(Figures& figures, raw::Socket& activePeer, int trials, WaitOnce waitOnce, LookOnce lookOnce) {
  double cpuBefore = testhost::processCpuMilliseconds();
  figures.lateMs = lateWakes(activePeer, "x", 1, WAKE_PAUSE, trials, waitOnce);
  if (static_cast<int>(figures.lateMs.size()) == trials)
    figures.cpuMsPerWake = (testhost::processCpuMilliseconds() - cpuBefore) / trials;
  const int looks = 50;
  double start = raw::nowSeconds();
  for (int i = 0; i < looks; ++i)
    if (!lookOnce()) return;
  figures.emptyWaitMs = (raw::nowSeconds() - start) * 1e3 / looks;
}

// Under Wine every socket of both processes lives in the one Wine server,
// which cannot hold 20,000: the idle sockets are datagram sockets there,
// polled alike and with no far end.
bool makeIdle(testhost::Exports& x, testhost::ChildProcess& peers, std::vector<double>& idle) {
  auto made = [&](double h) {
    if (h > 0) idle.push_back(h);
    return h > 0;
  };
#if defined(_WIN32)
  (void)peers;
  for (int i = 0; i < IDLE; ++i)
    if (!made(x.socCreate(SF_UDP, 0, testhost::text("")))) return false;
  return true;
#else
  const std::uint16_t port = freePort();
  return connectIdle(peers, port, [&] { return made(x.socCreate(0, port, testhost::text("127.0.0.1"))); });
#endif
}

Figures measureLibrary(testhost::LibraryHost& host, Wait wait, int trials) {
  auto& x = host.x;
  Figures figures;
  testhost::ChildProcess peers;
  std::vector<double> idle;
  idle.reserve(IDLE);
  bool connected = makeIdle(x, peers, idle);
  raw::Socket listener = raw::Socket::listenTcp();
  double active = x.socCreate(0, listener.port(), testhost::text("127.0.0.1"));
  raw::Socket activePeer = listener.accept();
  if (connected && active > 0 && activePeer.valid()) {
    wait(0);  // the first wait watches every socket once
    measure(
        figures, activePeer, trials,
        [&] {
          bool right = wait(5) == active;
          x.socReceiveString(active, 0, 1);
          return right;
        },
        [&] { return wait(0) == 0; });
  }
  x.socDestroy(active);
  for (double h : idle) x.socDestroy(h);  // the first closed ends the child
#if !defined(_WIN32)
  peers.wait(10000);
#endif
  return figures;
}

#if !defined(_WIN32)
Figures measureEpoll(int trials) {
  Figures figures;
  testhost::ChildProcess peers;
  std::vector<raw::Socket> idle;
  idle.reserve(IDLE);
  const std::uint16_t port = freePort();
  bool connected = connectIdle(peers, port, [&] {
    idle.push_back(raw::Socket::connectTcp(port));
    if (idle.back().valid()) return true;
    idle.pop_back();
    return false;
  });
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket waiting = raw::Socket::connectTcp(listener.port());
  raw::Socket activePeer = listener.accept();
  int poll = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](const raw::Socket& s) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = static_cast<int>(s.descriptor());
    return epoll_ctl(poll, EPOLL_CTL_ADD, event.data.fd, &event) == 0;
  };
  bool watched = poll >= 0 && watch(waiting);
  for (const raw::Socket& s : idle) watched = watched && watch(s);
  if (connected && watched && activePeer.valid()) {
    epoll_event events[64];
    measure(
        figures, activePeer, trials,
        [&] {
          int ready = epoll_wait(poll, events, 64, 5000);
          char byte;
          return ready == 1 && events[0].data.fd == static_cast<int>(waiting.descriptor()) &&
                 waiting.receive(&byte, 1) == 1;
        },
        [&] { return epoll_wait(poll, events, 64, 0) == 0; });
  }
  if (poll >= 0) close(poll);
  idle.clear();
  peers.wait(10000);
  return figures;
}
#endif

std::string row(const char* what, const Figures& f, int trials) {
  char text[280];
  std::snprintf(
      text, sizeof text,
      "%s, %d idle polled %s and one connection woken by a byte (%d trials) | late by median %.3f ms, "
      "p99 %.3f ms; %.4f ms CPU a wake; a look that finds nothing %.3f ms",
      what, IDLE, IDLE_KIND, trials, f.lateMs.empty() ? 99999 : median(f.lateMs),
      f.lateMs.empty() ? 99999 : percentile(f.lateMs, 0.99), f.cpuMsPerWake, f.emptyWaitMs);
  return text;
}

Report waitScale(testhost::LibraryHost& host, const Options& options) {
  Report report;
  auto wait = reinterpret_cast<Wait>(host.find("socWait"));
  if (wait == nullptr) return report;
  raw::raiseDescriptorLimit();
  const int trials = options.quick ? 50 : 400;
  Figures library = measureLibrary(host, wait, trials);
  report.rows.push_back(row("socWait", library, trials));
  bool complete = library.cpuMsPerWake > 0 && library.emptyWaitMs >= 0;
  // What a look costs when nothing is ready: the figure Windows is held to.
  report.ratios.push_back({"look-ms", complete ? library.emptyWaitMs : 99999, 10, true});
#if !defined(_WIN32)
  Figures epoll = measureEpoll(trials);
  report.rows.push_back(row("epoll_wait", epoll, trials));
  bool baseline = epoll.cpuMsPerWake > 0;
  report.ratios.push_back(
      {"latency", complete && baseline ? median(epoll.lateMs) / median(library.lateMs) : 0, 0.8});
  report.ratios.push_back({"cpu", complete && baseline ? epoll.cpuMsPerWake / library.cpuMsPerWake : 0, 0.8});
#endif
  return report;
}

BENCH_COMPARISON("wait-scale", waitScale);

}  // namespace
}  // namespace bench
