// wait-scale: socWait among 10,000 idle polled connections (datagram
// sockets under Wine) and one active connection, woken by a byte that arrives at a random moment: how late
// the wait returns and the CPU each wake costs, beside epoll_wait on the same number of raw sockets
// (natively, the two taking turns in rounds). Also what a socWait(0) that finds nothing costs there. A child process, the "wait-scale-peers"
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

// The trials come in rounds, the two sides taking turns, so that a slow
// spell of the shared machine falls on both; each round pauses with its own
// seed. A side is made anew for each round: the two together would need more
// descriptors than a process may commonly hold (20,000 here).
constexpr int ROUNDS = 4;

struct Figures {
  std::vector<double> lateMs;
  double cpuMs = 0;
  int wakes = 0;
  double emptyWaitMs = -1;  // one socWait(0) (or epoll_wait(0)) that finds nothing
  bool failed = false;
  double cpuMsPerWake() const { return failed || wakes == 0 ? -1 : cpuMs / wakes; }
};

// One round of `trials` wakes on a side that is set up; false once one failed.
template <typename Side>
bool measureRound(Side& side, Figures& figures, int round, int trials) {
  if (figures.failed) return false;
  const WakePause pause{WAKE_PAUSE.fromMs, WAKE_PAUSE.toMs, WAKE_PAUSE.seed + static_cast<unsigned>(round)};
  double cpuBefore = testhost::processCpuMilliseconds();
  std::vector<double> late =
      lateWakes(side.activePeer, "x", 1, pause, trials, [&] { return side.waitOnce(); });
  figures.cpuMs += testhost::processCpuMilliseconds() - cpuBefore;
  figures.wakes += static_cast<int>(late.size());
  figures.lateMs.insert(figures.lateMs.end(), late.begin(), late.end());
  figures.failed = static_cast<int>(late.size()) != trials;
  return !figures.failed;
}

// What a look that finds nothing costs, once the rounds are over.
template <typename Side>
void measureLooks(Side& side, Figures& figures) {
  if (figures.failed) return;
  const int looks = 50;
  double start = raw::nowSeconds();
  for (int i = 0; i < looks; ++i)
    if (!side.lookOnce()) return;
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

// The library's side: IDLE polled sockets and the active one, in one socWait.
class LibrarySide {
 public:
  LibrarySide(testhost::Exports& x, Wait wait) : x_(x), wait_(wait) {
    idle_.reserve(IDLE);
    bool connected = makeIdle(x, peers_, idle_);
    raw::Socket listener = raw::Socket::listenTcp();
    active_ = x.socCreate(0, listener.port(), testhost::text("127.0.0.1"));
    activePeer = listener.accept();
    ready_ = connected && active_ > 0 && activePeer.valid();
    if (ready_) wait_(0);  // the first wait watches every socket once
  }
  ~LibrarySide() {
    x_.socDestroy(active_);
    for (double h : idle_) x_.socDestroy(h);  // the first closed ends the child
#if !defined(_WIN32)
    peers_.wait(10000);
#endif
  }
  bool ready() const { return ready_; }
  bool waitOnce() {
    bool right = wait_(5) == active_;
    x_.socReceiveString(active_, 0, 1);
    return right;
  }
  bool lookOnce() { return wait_(0) == 0; }

  raw::Socket activePeer;

 private:
  testhost::Exports& x_;
  Wait wait_;
  testhost::ChildProcess peers_;
  std::vector<double> idle_;
  double active_ = 0;
  bool ready_ = false;
};

#if !defined(_WIN32)
// The baseline: epoll_wait on as many raw connections and the active one.
class EpollSide {
 public:
  EpollSide() {
    idle_.reserve(IDLE);
    const std::uint16_t port = freePort();
    bool connected = connectIdle(peers_, port, [&] {
      idle_.push_back(raw::Socket::connectTcp(port));
      if (idle_.back().valid()) return true;
      idle_.pop_back();
      return false;
    });
    raw::Socket listener = raw::Socket::listenTcp();
    waiting_ = raw::Socket::connectTcp(listener.port());
    activePeer = listener.accept();
    poll_ = epoll_create1(EPOLL_CLOEXEC);
    bool watched = poll_ >= 0 && watch(waiting_);
    for (const raw::Socket& s : idle_) watched = watched && watch(s);
    ready_ = connected && watched && activePeer.valid();
  }
  ~EpollSide() {
    if (poll_ >= 0) close(poll_);
    idle_.clear();
    peers_.wait(10000);
  }
  bool ready() const { return ready_; }
  bool waitOnce() {
    int ready = epoll_wait(poll_, events_, 64, 5000);
    char byte;
    return ready == 1 && events_[0].data.fd == static_cast<int>(waiting_.descriptor()) &&
           waiting_.receive(&byte, 1) == 1;
  }
  bool lookOnce() { return epoll_wait(poll_, events_, 64, 0) == 0; }

  raw::Socket activePeer;

 private:
  bool watch(const raw::Socket& s) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = static_cast<int>(s.descriptor());
    return epoll_ctl(poll_, EPOLL_CTL_ADD, event.data.fd, &event) == 0;
  }

  testhost::ChildProcess peers_;
  std::vector<raw::Socket> idle_;
  raw::Socket waiting_;
  int poll_ = -1;
  epoll_event events_[64];
  bool ready_ = false;
};
#endif

std::string row(const char* what, const Figures& f, int trials) {
  char text[280];
  std::snprintf(
      text, sizeof text,
      "%s, %d idle polled %s and one connection woken by a byte (%d trials) | late by median %.3f ms, "
      "p99 %.3f ms; %.4f ms CPU a wake; a look that finds nothing %.3f ms",
      what, IDLE, IDLE_KIND, trials, f.lateMs.empty() ? 99999 : median(f.lateMs),
      f.lateMs.empty() ? 99999 : percentile(f.lateMs, 0.99), f.cpuMsPerWake(), f.emptyWaitMs);
  return text;
}

Report waitScale(testhost::LibraryHost& host, const Options& options) {
  Report report;
  auto wait = reinterpret_cast<Wait>(host.find("socWait"));
  if (wait == nullptr) return report;
  raw::raiseDescriptorLimit();
  const int trials = options.quick ? 48 : 400;
  Figures library;
#if !defined(_WIN32)
  Figures epoll;
#endif
#if defined(_WIN32)
  const int rounds = 1;  // no baseline to take turns with
#else
  const int rounds = ROUNDS;
#endif
  for (int round = 0; round < rounds; ++round) {
    const bool last = round == rounds - 1;
    {
      LibrarySide side(host.x, wait);
      library.failed = library.failed || !side.ready();
      measureRound(side, library, round, trials / rounds);
      if (last) measureLooks(side, library);
    }
#if !defined(_WIN32)
    EpollSide side;
    epoll.failed = epoll.failed || !side.ready();
    measureRound(side, epoll, round, trials / rounds);
    if (last) measureLooks(side, epoll);
#endif
  }
  report.rows.push_back(row("socWait", library, trials));
  bool complete = library.cpuMsPerWake() > 0 && library.emptyWaitMs >= 0;
  // What a look costs when nothing is ready: the figure Windows is held to.
  report.ratios.push_back({"look-ms", complete ? library.emptyWaitMs : 99999, 10, true});
#if !defined(_WIN32)
  report.rows.push_back(row("epoll_wait", epoll, trials));
  bool baseline = epoll.cpuMsPerWake() > 0;
  report.ratios.push_back(
      {"latency", complete && baseline ? median(epoll.lateMs) / median(library.lateMs) : 0, 0.8});
  report.ratios.push_back(
      {"cpu", complete && baseline ? epoll.cpuMsPerWake() / library.cpuMsPerWake() : 0, 0.8});
#endif
  return report;
}

BENCH_COMPARISON("wait-scale", waitScale);

}  // namespace
}  // namespace bench
