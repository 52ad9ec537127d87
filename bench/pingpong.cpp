// pingpong: a 16-byte request and its reply between two processes, the
// library at both ends (polled, threaded, threaded with a waiting token read)
// beside raw sockets at both ends. The parent times each round trip; a child
// started as the "pingpong-echo" role answers every request, one connection
// for each way of waiting.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/background.h"
#include "support/child_process.h"
#include "support/peer.h"

namespace {

using testhost::text;

// 16 bytes with no NUL inside, so a counted read shows them whole, and a line
// feed last, so a token read can take them too.
const char MESSAGE[] = "ping-0123456789\n";
constexpr std::size_t MESSAGE_SIZE = sizeof MESSAGE - 1;
constexpr int WARM_UP_ROUNDS = 200;
constexpr double GIVE_UP_SECONDS = 10;

// How each end waits for the next message.
//   raw: blocking recv until 16 bytes are in.
//   raw-pump: the same, plus the FIONREAD the library's pump asks after each
//     receive: the system calls a polled read needs, without the library.
//   raw-threaded: a hand-written reader thread receives into a locked queue
//     and publishes the queued count, which the host spins on: the handoff a
//     threaded socket needs, without the library.
//   polled: SF_BLOCKING, socReceiveString(16) waits in the receive itself.
//   threaded: SF_THREADED, the host spins on socReceiveString(16) over the
//     reader thread's queue, as a host polling in a tight loop would.
//   threaded-wait: SF_THREADED + SF_BLOCKING, a waiting socReceiveToken that
//     sleeps until the reader thread signals an arrival.
enum class Kind { RAW, RAW_PUMP, RAW_THREADED, LIBRARY };

struct Mode {
  const char* name;
  Kind kind;
  int flags;
  bool library() const { return kind == Kind::LIBRARY; }
};

const Mode MODES[] = {
    {"raw", Kind::RAW, 0},
    {"raw-pump", Kind::RAW_PUMP, 0},
    {"raw-threaded", Kind::RAW_THREADED, 0},
    {"polled", Kind::LIBRARY, SF_BLOCKING},
    {"threaded", Kind::LIBRARY, SF_THREADED},
    {"threaded-wait", Kind::LIBRARY, SF_THREADED | SF_BLOCKING},
};
enum ModeIndex { RAW, RAW_PUMP, RAW_THREADED, POLLED, THREADED, THREADED_WAIT };

// The raw-threaded reader: it appends under a lock and publishes the count,
// so the host looks without locking until enough is there. Ends when the
// stream ends.
class RawReader {
 public:
  explicit RawReader(raw::Socket& socket) : socket_(socket), thread_([this] { run(); }) {}

  bool take(char* dest, std::size_t count) {
    if (queued_.load(std::memory_order_acquire) < count) return false;
    raw::LockGuard guard(lock_);
    queued_.fetch_sub(count);
    return queue_.take(dest, count);
  }

 private:
  void run() {
    char area[1024];
    for (long n; (n = socket_.receive(area, sizeof area)) > 0;) {
      raw::LockGuard guard(lock_);
      queue_.append(area, static_cast<std::size_t>(n));
      queued_.fetch_add(static_cast<std::size_t>(n), std::memory_order_release);
    }
  }

  raw::Socket& socket_;
  raw::Lock lock_;
  raw::ByteQueue queue_;
  std::atomic<std::size_t> queued_{0};
  testhost::Background thread_;  // last: it starts once the rest is ready
};

// One end of the conversation: a raw socket or a library handle.
class End {
 public:
  End(const Mode& mode, raw::Socket socket) : mode_(mode), socket_(std::move(socket)) {
    if (mode.kind == Kind::RAW_THREADED) reader_ = std::make_unique<RawReader>(socket_);
  }
  End(const Mode& mode, testhost::Exports& x, double handle) : mode_(mode), x_(&x), handle_(handle) {}
  ~End() {
    if (reader_ == nullptr) return;
    socket_.shutdownBoth();  // the peer's reader sees the end too
    reader_.reset();
  }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  bool send() {
    if (x_ == nullptr) return socket_.sendAll(MESSAGE, MESSAGE_SIZE);
    return x_->socSendToken(handle_, text(MESSAGE), 0, text("")) == 1;
  }

  bool receive() {
    if (mode_.kind == Kind::RAW || mode_.kind == Kind::RAW_PUMP) return receiveRaw();
    double deadline = raw::nowSeconds() + GIVE_UP_SECONDS;
    for (;;) {
      if (gotMessage()) return true;
      if (raw::nowSeconds() > deadline) return false;
    }
  }

 private:
  bool gotMessage() {
    if (reader_ != nullptr) {
      char message[MESSAGE_SIZE];
      return reader_->take(message, MESSAGE_SIZE);
    }
    if (mode_.flags & SF_BLOCKING && mode_.flags & SF_THREADED)
      return std::strlen(x_->socReceiveToken(handle_, text("\n"))) == MESSAGE_SIZE - 1;
    return std::strlen(x_->socReceiveString(handle_, 0, MESSAGE_SIZE)) == MESSAGE_SIZE;
  }

  bool receiveRaw() {
    char area[1024];
    std::size_t got = 0;
    while (got < MESSAGE_SIZE) {
      long n = socket_.receive(area, MESSAGE_SIZE - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
      if (mode_.kind == Kind::RAW_PUMP && socket_.pending() < 0) return false;
    }
    return true;
  }

  const Mode& mode_;
  raw::Socket socket_;
  std::unique_ptr<RawReader> reader_;
  testhost::Exports* x_ = nullptr;
  double handle_ = 0;
};

double acceptLibrary(testhost::LibraryHost& host, double listener) {
  double deadline = raw::nowSeconds() + GIVE_UP_SECONDS;
  for (;;) {
    double accepted = host.x.socAccept(listener);
    if (accepted > 0 || raw::nowSeconds() > deadline) return accepted;
    testhost::sleepMilliseconds(1);
  }
}

// The schedule both processes follow: warm-up rounds on every mode, then
// segments that take the modes in turn, so that whatever else the machine
// does, and wherever the two processes run, falls on every mode alike.
struct Schedule {
  int segments;
  int roundsPerSegment;
};

// The child's side: connect to every mode's listener in order, then answer
// requests by the schedule.
int echoRole(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 + std::size(MODES)) return 2;
  Schedule schedule{std::atoi(arguments[0].c_str()), std::atoi(arguments[1].c_str())};
  testhost::LibraryHost host;
  if (!host.loaded()) return 3;
  std::vector<std::unique_ptr<End>> ends;
  std::vector<double> handles;
  for (std::size_t m = 0; m < std::size(MODES); ++m) {
    const Mode& mode = MODES[m];
    auto port = static_cast<std::uint16_t>(std::atoi(arguments[2 + m].c_str()));
    if (mode.library()) {
      double handle = host.x.socCreate(mode.flags, port, text("127.0.0.1"));
      if (handle < 1) return 4;
      handles.push_back(handle);
      ends.push_back(std::make_unique<End>(mode, host.x, handle));
    } else {
      raw::Socket socket = raw::Socket::connectTcp(port);
      if (!socket.valid()) return 4;
      ends.push_back(std::make_unique<End>(mode, std::move(socket)));
    }
  }
  for (auto& end : ends)
    for (int i = 0; i < WARM_UP_ROUNDS; ++i)
      if (!end->receive() || !end->send()) return 5;
  for (int segment = 0; segment < schedule.segments; ++segment)
    for (auto& end : ends)
      for (int i = 0; i < schedule.roundsPerSegment; ++i)
        if (!end->receive() || !end->send()) return 5;
  ends.clear();
  for (double handle : handles) host.x.socDestroy(handle);
  return 0;
}

BENCH_ROLE("pingpong-echo", echoRole);

// The parent's listener for one mode, and the connection it accepted.
struct Side {
  raw::Socket listener;
  double libraryListener = -1;
  double handle = -1;
  std::uint16_t port = 0;
  std::unique_ptr<End> end;
};

bool listen(testhost::LibraryHost& host, const Mode& mode, Side& side) {
  if (mode.library()) {
    side.libraryListener = testhost::listenOnSomeFreePort(host, SF_LISTEN | mode.flags, side.port);
    return side.libraryListener > 0;
  }
  side.listener = raw::Socket::listenTcp();
  side.port = side.listener.port();
  return side.listener.valid();
}

bool accept(testhost::LibraryHost& host, const Mode& mode, Side& side) {
  if (mode.library()) {
    side.handle = acceptLibrary(host, side.libraryListener);
    if (side.handle > 0) side.end = std::make_unique<End>(mode, host.x, side.handle);
  } else if (side.listener.waitReadable(static_cast<int>(GIVE_UP_SECONDS * 1000))) {
    raw::Socket connection = side.listener.accept();
    if (connection.valid()) side.end = std::make_unique<End>(mode, std::move(connection));
  }
  return side.end != nullptr;
}

void close(testhost::LibraryHost& host, Side& side) {
  side.end.reset();
  if (side.handle > 0) host.x.socDestroy(side.handle);
  if (side.libraryListener > 0) host.x.socDestroy(side.libraryListener);
}

// Runs the schedule against a child; the latencies of the timed rounds, in
// microseconds, per mode. False on any failure.
bool runAll(testhost::LibraryHost& host, const Schedule& schedule,
            std::vector<std::vector<double>>& latencies) {
  std::vector<Side> sides(std::size(MODES));
  std::vector<std::string> arguments{"--role", "pingpong-echo", std::to_string(schedule.segments),
                                     std::to_string(schedule.roundsPerSegment)};
  bool ok = true;
  for (std::size_t m = 0; m < std::size(MODES); ++m) {
    ok = ok && listen(host, MODES[m], sides[m]);
    arguments.push_back(std::to_string(sides[m].port));
  }
  testhost::ChildProcess child;
  if (!ok || !child.startSelf(arguments)) return false;
  for (std::size_t m = 0; ok && m < std::size(MODES); ++m) ok = accept(host, MODES[m], sides[m]);
  for (std::size_t m = 0; ok && m < std::size(MODES); ++m)
    for (int i = 0; ok && i < WARM_UP_ROUNDS; ++i) ok = sides[m].end->send() && sides[m].end->receive();
  for (int segment = 0; ok && segment < schedule.segments; ++segment)
    for (std::size_t m = 0; ok && m < std::size(MODES); ++m)
      for (int i = 0; ok && i < schedule.roundsPerSegment; ++i) {
        double start = raw::nowSeconds();
        ok = sides[m].end->send() && sides[m].end->receive();
        latencies[m].push_back((raw::nowSeconds() - start) * 1e6);
      }
  for (Side& side : sides) close(host, side);
  int code = child.wait(static_cast<int>(GIVE_UP_SECONDS * 1000));
  return ok && code == 0;
}

// What a mode adds to raw per handoff (a round trip has two, one at each
// end), from paired rounds: round k of the mode against round k of raw, taken
// in the same segment, so that both met the machine as it was then. The
// difference of two medians taken apart printed 7.31 us in one run and
// -3.38 us in the next: it subtracts two noisy figures of some 30 us to find
// one of a few. The median of the paired differences ignores a busy spell
// that hit one side of a pair, and a handoff takes no less than no time: a
// median below zero says only that the cost is below the noise, and reads 0.
double addedPerHandoff(const std::vector<double>& mode, const std::vector<double>& raw) {
  std::vector<double> differences;
  for (std::size_t k = 0; k < std::min(mode.size(), raw.size()); ++k) differences.push_back(mode[k] - raw[k]);
  return std::max(0.0, bench::median(differences) / 2);
}

std::string microseconds(double value) {
  char line[64];
  std::snprintf(line, sizeof line, "%.1f us", value);
  return line;
}

bench::Report pingpong(testhost::LibraryHost& host, const bench::Options& options) {
  const bool native = options.platform == "native";
  // Rounds per mode: 10,000 natively, 1,000 under Wine (a round trip there
  // takes some 300 us).
  Schedule schedule = native ? Schedule{options.quick ? 2 : 10, 1000} : Schedule{options.quick ? 2 : 5, 200};
  std::vector<std::vector<double>> latencies(std::size(MODES));
  bool ran = runAll(host, schedule, latencies);
  bench::Report report;
  std::vector<double> median(std::size(MODES));
  for (std::size_t m = 0; m < std::size(MODES); ++m) {
    median[m] = bench::median(latencies[m]);
    report.rows.push_back(std::string(MODES[m].name) + " round trip, median | " + microseconds(median[m]) +
                          " | p99 " + microseconds(bench::percentile(latencies[m], 0.99)));
  }
  const double raw = median[RAW], polled = median[POLLED];
  report.ratios.push_back({"polled", polled > 0 ? raw / polled : 0, 0.8, false});
  // The goal is for one handoff.
  const double handoff = addedPerHandoff(latencies[THREADED], latencies[RAW]);
  report.rows.push_back(
      "added per handoff, median of paired (threaded - raw) / 2 | " + microseconds(handoff) +
      " | raw-threaded " + microseconds(addedPerHandoff(latencies[RAW_THREADED], latencies[RAW])) +
      " | threaded-wait " + microseconds(addedPerHandoff(latencies[THREADED_WAIT], latencies[RAW])));
  report.rows.push_back("raw-pump minus raw, per round trip (two FIONREADs) | " +
                        microseconds(median[RAW_PUMP] - raw) + " | polled minus raw-pump " +
                        microseconds(polled - median[RAW_PUMP]));
  if (native) report.ratios.push_back({"threaded-handoff-us", handoff, 5, true});
  if (!ran) report.ratios.push_back({"ran", 0, 1});
  return report;
}

BENCH_COMPARISON("pingpong", pingpong);

}  // namespace
