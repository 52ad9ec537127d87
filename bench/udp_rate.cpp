// udp-rate: 64-byte datagrams sent at full speed into a threaded UDP socket
// of the library, beside a raw reader thread that receives and queues them
// the same way: the rate each takes in, and how many each loses.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/background.h"
#include "support/peer.h"

namespace {

using testhost::text;

constexpr std::size_t DATAGRAM = 64;
constexpr std::size_t PIECE = 1024;  // the most one counted read takes: 16 datagrams
constexpr int QUIET_MS = 100;        // the drain ends after this long with nothing new
struct Tally {
  double sent = 0;
  double received = 0;
  double seconds = 0;
  bool failed = false;
};

// Sends 64-byte datagrams to 127.0.0.1:port (or [::1]:port) as fast as it
// can until stopped.
class Sender {
 public:
  Sender(std::uint16_t port, bool ipv6)
      : port_(port), ipv6_(ipv6), thread_(std::make_unique<testhost::Background>([this] { run(); })) {}
  ~Sender() { stop(); }
  // Ends the sending and gives the count of datagrams sent.
  double stop() {
    stopping_ = true;
    thread_.reset();
    return static_cast<double>(sent_.load());
  }

 private:
  void run() {
    raw::Socket socket = raw::Socket::bindUdp(0, ipv6_);
    char payload[DATAGRAM];
    std::memset(payload, 'u', sizeof payload);
    while (!stopping_)
      if (socket.sendTo(payload, sizeof payload, port_) == static_cast<long>(DATAGRAM)) sent_.fetch_add(1);
  }

  std::uint16_t port_;
  bool ipv6_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> sent_{0};
  std::unique_ptr<testhost::Background> thread_;  // last: it starts once the rest is ready
};

// The host's side of both receivers, one loop for each: take whole 1024-byte
// pieces while they are there, then single datagrams, and sleep 1 ms once
// nothing is queued, as a host polling between frames would; the reader
// thread then has the lock to itself. `take(count)` is a counted read that
// succeeds whole or takes nothing.
template <typename Take>
double drainUntil(Take take, std::atomic<bool>& sending) {
  double bytes = 0;
  double quietSince = -1;
  for (;;) {
    if (take(PIECE)) {
      bytes += PIECE;
    } else if (take(DATAGRAM)) {
      bytes += DATAGRAM;
    } else {
      double now = raw::nowSeconds();
      if (sending) {
        quietSince = -1;
      } else if (quietSince < 0) {
        quietSince = now;
      } else if (now - quietSince > QUIET_MS / 1000.0) {
        return bytes / DATAGRAM;
      }
      testhost::sleepMilliseconds(1);
      continue;
    }
    quietSince = -1;
  }
}

// Runs the sender for `seconds` on a timer thread while this thread drains.
template <typename Take>
Tally measure(std::uint16_t port, bool ipv6, double seconds, Take take) {
  Tally tally;
  std::atomic<bool> sending{true};
  {
    Sender sender(port, ipv6);
    double start = raw::nowSeconds();
    testhost::Background timer([&] {
      testhost::sleepMilliseconds(static_cast<int>(seconds * 1000));
      tally.seconds = raw::nowSeconds() - start;
      tally.sent = sender.stop();
      sending = false;
    });
    tally.received = drainUntil(take, sending);
  }
  return tally;
}

// IPv6: a dual-stack socket, as a server that takes both families makes.
Tally libraryRun(testhost::LibraryHost& host, double seconds, bool ipv6) {
  double handle = -1;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 20 && handle < 1; ++attempt) {
    port = testhost::freePort();
    handle = host.x.socCreate(SF_UDP | SF_THREADED | (ipv6 ? SF_IPV6 : 0), port, text(""));
  }
  if (handle < 1) return Tally{0, 0, 0, true};
  Tally tally = measure(port, ipv6, seconds, [&](std::size_t count) {
    return std::strlen(host.x.socReceiveString(handle, 0, static_cast<double>(count))) == count;
  });
  host.x.socDestroy(handle);
  return tally;
}

// A hand-written threaded receiver: a reader thread that receives into a
// 1024-byte area and appends each datagram to a locked queue.
class RawReceiver {
 public:
  explicit RawReceiver(bool ipv6)
      : socket_(raw::Socket::bindUdp(0, ipv6)), ipv6_(ipv6), thread_([this] { run(); }) {}
  ~RawReceiver() { stop(); }

  std::uint16_t port() const { return socket_.port(); }
  bool take(std::size_t count) {
    char area[PIECE];
    raw::LockGuard guard(lock_);
    return queue_.take(area, count);
  }
  // Wakes the reader with datagrams of its own until it has left.
  void stop() {
    stopping_ = true;
    raw::Socket waker = raw::Socket::bindUdp(0, ipv6_);
    for (int i = 0; i < 200 && !ended_; ++i) {
      waker.sendTo("x", 1, port());
      testhost::sleepMilliseconds(10);
    }
  }

 private:
  void run() {
    char area[PIECE];
    while (!stopping_) {
      long n = socket_.receive(area, sizeof area);
      if (n <= 0 || stopping_) continue;
      raw::LockGuard guard(lock_);
      queue_.append(area, static_cast<std::size_t>(n));
    }
    ended_ = true;
  }

  raw::Socket socket_;
  bool ipv6_;
  raw::Lock lock_;
  raw::ByteQueue queue_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ended_{false};
  testhost::Background thread_;  // last: it starts once the rest is ready
};

Tally rawRun(double seconds, bool ipv6) {
  RawReceiver receiver(ipv6);
  if (receiver.port() == 0) return Tally{0, 0, 0, true};
  return measure(receiver.port(), ipv6, seconds, [&](std::size_t count) { return receiver.take(count); });
}

void add(Tally& total, const Tally& segment) {
  total.sent += segment.sent;
  total.received += segment.received;
  total.seconds += segment.seconds;
  total.failed = total.failed || segment.failed;
}

double rate(const Tally& t) { return t.seconds > 0 ? t.received / t.seconds : 0; }
double lossPercent(const Tally& t) { return t.sent > 0 ? 100.0 * (1 - t.received / t.sent) : 100; }

std::string describe(const Tally& t) {
  char line[160];
  std::snprintf(line, sizeof line, "%.0f datagrams/s (%.1f MB/s) | sent %.0f, received %.0f, lost %.2f%%%s",
                rate(t), rate(t) * DATAGRAM / 1e6, t.sent, t.received, lossPercent(t),
                t.failed ? " | FAILED" : "");
  return line;
}

bench::Report udpRateOver(testhost::LibraryHost& host, const bench::Options& options, bool ipv6) {
  // Short segments, alternated, 2 s a side in all. A burst of loss (a reader
  // put off its core by other load) falls on one segment, so the loss check
  // takes the median over the pairs of segments.
  const int pairs = options.quick ? 2 : 8;
  const double segment = 0.25;
  Tally library, baseline;
  std::vector<double> lossDifferences;
  for (int pair = 0; pair < pairs; ++pair) {
    Tally raw = rawRun(segment, ipv6), ours = libraryRun(host, segment, ipv6);
    lossDifferences.push_back(lossPercent(ours) - lossPercent(raw));
    add(baseline, raw);
    add(library, ours);
  }
  const double medianDifference = bench::median(lossDifferences);
  bench::Report report;
  double ratio = rate(baseline) > 0 ? rate(library) / rate(baseline) : 0;
  report.ratios.push_back({"", library.failed || baseline.failed ? 0 : ratio, 0.9, false});
  report.ratios.push_back({"loss-points", medianDifference, 1, true});
  report.rows.push_back("library threaded UDP | " + describe(library));
  report.rows.push_back("raw reader thread | " + describe(baseline));
  return report;
}

bench::Report udpRate(testhost::LibraryHost& host, const bench::Options& options) {
  return udpRateOver(host, options, false);
}

// The same over ::1, with the goals of the IPv4 figures.
bench::Report udpRateIpv6(testhost::LibraryHost& host, const bench::Options& options) {
  return udpRateOver(host, options, true);
}

BENCH_COMPARISON("udp-rate", udpRate);
BENCH_COMPARISON("udp-rate-ipv6", udpRateIpv6);

}  // namespace
