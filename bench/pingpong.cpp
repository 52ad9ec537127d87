// pingpong: a 16-byte request and its reply between two processes, the
// library at both ends (polled, threaded, threaded with a waiting token read)
// beside raw sockets at both ends. The parent times each round trip; a child
// started as the "pingpong-echo" role answers every request.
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

enum SocketFlags { SF_THREADED = 4, SF_LISTEN = 8, SF_BLOCKING = 16 };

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

const Mode* findMode(const std::string& name) {
  for (const Mode& mode : MODES)
    if (name == mode.name) return &mode;
  return nullptr;
}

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

// The child's part: connect, then answer `rounds` requests.
int echoRole(const std::vector<std::string>& arguments) {
  if (arguments.size() != 3) return 2;
  const Mode* mode = findMode(arguments[0]);
  auto port = static_cast<std::uint16_t>(std::atoi(arguments[1].c_str()));
  int rounds = std::atoi(arguments[2].c_str());
  if (mode == nullptr) return 2;
  testhost::LibraryHost host;
  std::unique_ptr<End> end;
  double handle = -1;
  if (mode->library()) {
    if (!host.loaded()) return 3;
    handle = host.x.socCreate(mode->flags, port, text("127.0.0.1"));
    if (handle < 1) return 4;
    end = std::make_unique<End>(*mode, host.x, handle);
  } else {
    raw::Socket socket = raw::Socket::connectTcp(port);
    if (!socket.valid()) return 4;
    end = std::make_unique<End>(*mode, std::move(socket));
  }
  for (int i = 0; i < rounds; ++i)
    if (!end->receive() || !end->send()) return 5;
  end.reset();
  if (handle > 0) host.x.socDestroy(handle);
  return 0;
}

BENCH_ROLE("pingpong-echo", echoRole);

// One session: a child answers warm-up and timed rounds; the latencies of the
// timed ones, in microseconds, are added to `latencies`. False on any failure.
bool runSession(testhost::LibraryHost& host, const Mode& mode, int rounds, std::vector<double>& latencies) {
  raw::Socket listener;
  double libraryListener = -1;
  std::uint16_t port = 0;
  if (mode.library()) {
    libraryListener = testhost::listenOnSomeFreePort(host, SF_LISTEN | mode.flags, port);
    if (libraryListener < 1) return false;
  } else {
    listener = raw::Socket::listenTcp();
    if (!listener.valid()) return false;
    port = listener.port();
  }
  testhost::ChildProcess child;
  int total = WARM_UP_ROUNDS + rounds;
  if (!child.startSelf({"--role", "pingpong-echo", mode.name, std::to_string(port), std::to_string(total)}))
    return false;
  double handle = -1;
  raw::Socket connection;
  if (mode.library()) {
    handle = acceptLibrary(host, libraryListener);
  } else if (listener.waitReadable(static_cast<int>(GIVE_UP_SECONDS * 1000))) {
    connection = listener.accept();
  }
  bool ok = mode.library() ? handle > 0 : connection.valid();
  if (ok) {
    auto end = mode.library() ? std::make_unique<End>(mode, host.x, handle)
                              : std::make_unique<End>(mode, std::move(connection));
    for (int i = 0; ok && i < total; ++i) {
      double start = raw::nowSeconds();
      ok = end->send() && end->receive();
      if (i >= WARM_UP_ROUNDS) latencies.push_back((raw::nowSeconds() - start) * 1e6);
    }
  }
  if (handle > 0) host.x.socDestroy(handle);
  if (libraryListener > 0) host.x.socDestroy(libraryListener);
  int code = child.wait(static_cast<int>(GIVE_UP_SECONDS * 1000));
  return ok && code == 0;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::size_t at = static_cast<std::size_t>(fraction * (values.size() - 1));
  std::nth_element(values.begin(), values.begin() + at, values.end());
  return values[at];
}

std::string microseconds(double value) {
  char line[64];
  std::snprintf(line, sizeof line, "%.1f us", value);
  return line;
}

bench::Report pingpong(testhost::LibraryHost& host, const bench::Options& options) {
  const bool native = options.platform == "native";
  const int rounds = native ? (options.quick ? 1000 : 10000) : (options.quick ? 200 : 1000);
  const int passes = options.quick ? 1 : 2;
  std::vector<std::vector<double>> latencies(std::size(MODES));
  std::vector<bool> failed(std::size(MODES), false);
  // Passes over every mode in turn, so that a noisy moment spreads over all.
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t m = 0; m < std::size(MODES); ++m)
      if (!runSession(host, MODES[m], rounds, latencies[m])) failed[m] = true;

  bench::Report report;
  std::vector<double> median(std::size(MODES));
  for (std::size_t m = 0; m < std::size(MODES); ++m) {
    median[m] = percentile(latencies[m], 0.5);
    report.rows.push_back(std::string(MODES[m].name) + " round trip, median | " + microseconds(median[m]) +
                          " | p99 " + microseconds(percentile(latencies[m], 0.99)) +
                          (failed[m] ? " | FAILED" : ""));
  }
  const double raw = median[RAW], polled = median[POLLED], threaded = median[THREADED];
  report.ratios.push_back({"polled", polled > 0 ? raw / polled : 0, 0.8, false});
  // Two handoffs per round trip, one at each end; the goal is for one.
  const double handoff = (threaded - raw) / 2;
  report.rows.push_back("added per handoff, (threaded - raw) / 2 | " + microseconds(handoff) +
                        " | raw-threaded " + microseconds((median[RAW_THREADED] - raw) / 2) +
                        " | threaded-wait " + microseconds((median[THREADED_WAIT] - raw) / 2));
  report.rows.push_back("raw-pump minus raw, per round trip (two FIONREADs) | " +
                        microseconds(median[RAW_PUMP] - raw) + " | polled minus raw-pump " +
                        microseconds(polled - median[RAW_PUMP]));
  if (native) report.ratios.push_back({"threaded-handoff-us", handoff, 5, true});
  for (std::size_t m = 0; m < std::size(MODES); ++m)
    if (failed[m] || latencies[m].empty())
      report.ratios.push_back({std::string(MODES[m].name) + "-ran", 0, 1});
  return report;
}

BENCH_COMPARISON("pingpong", pingpong);

}  // namespace
