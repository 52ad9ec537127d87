// A TCP stream over loopback read in 1024-byte pieces: through a polled and
// through a threaded library socket, each beside raw sockets doing the same.
//
// Both sides poll without waiting: a read that finds too little is simply
// made again, so each side's cost is its calls and nothing else.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/background.h"

namespace bench {
namespace {

constexpr std::size_t PIECE = 1024;
constexpr double GIVE_UP_SECONDS = 120;

std::size_t streamBytes(const Options& options) { return (options.quick ? 16u : 256u) << 20; }

// Sends `total` bytes of letters as fast as the connection takes them.
void sendLetters(raw::Socket& connection, std::size_t total) {
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (std::size_t sent = 0; sent < total; sent += block.size())
    if (!connection.sendAll(block.data(), std::min(block.size(), total - sent))) return;
}

struct Transfer {
  double seconds = 0;
  bool complete = false;
  double megabytesPerSecond(std::size_t bytes) const { return complete ? bytes / seconds / 1e6 : 0; }
};

// Times `consume` (which returns the bytes taken so far) while a thread sends
// `total` bytes into `receiver`'s far end.
template <typename Consume>
Transfer timeTransfer(raw::Socket& listener, std::size_t total, Consume consume) {
  raw::Socket sending = listener.accept();
  Transfer transfer;
  if (!sending.valid()) return transfer;
  double start = raw::nowSeconds();
  testhost::Background sender([&] { sendLetters(sending, total); });
  transfer.complete = consume(start);
  transfer.seconds = raw::nowSeconds() - start;
  if (!transfer.complete) sending.shutdownBoth();  // the sender may be stuck on a full connection
  return transfer;
}

bool timedOut(double start, std::size_t& spins) {
  return ++spins % 4096 == 0 && raw::nowSeconds() - start > GIVE_UP_SECONDS;
}

// The library: one socReceiveString of 1024 bytes after another.
Transfer libraryStream(testhost::LibraryHost& host, double flags, std::size_t total) {
  raw::Socket listener = raw::Socket::listenTcp();
  double socket = host.x.socCreate(flags, listener.port(), testhost::text("127.0.0.1"));
  if (socket <= 0) return {};
  Transfer transfer = timeTransfer(listener, total, [&](double start) {
    std::size_t taken = 0, spins = 0;
    while (taken < total) {
      const char* piece = host.x.socReceiveString(socket, 0, PIECE);
      if (piece[0] != '\0') {
        if (piece[PIECE - 1] == '\0') return false;  // a short piece: the library lost bytes
        taken += PIECE;
      } else if (timedOut(start, spins)) {
        return false;
      }
    }
    return true;
  });
  host.x.socDestroy(socket);
  return transfer;
}

// Raw, polled, the pattern the pump needs: each step asks FIONREAD and
// receives what it reports, 1024 bytes at most per recv, into a queue, until
// nothing is pending; then it takes one 1024-byte piece.
Transfer rawPolledStream(std::size_t total) {
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket receiving = raw::Socket::connectTcp(listener.port());
  return timeTransfer(listener, total, [&](double start) {
    raw::ByteQueue queue;
    std::uint8_t area[PIECE], piece[PIECE];
    std::size_t taken = 0, spins = 0;
    while (taken < total) {
      for (long pending; (pending = receiving.pending()) > 0;) {
        while (pending > 0) {
          long got = receiving.receive(area, std::min<std::size_t>(static_cast<std::size_t>(pending), PIECE));
          if (got <= 0) return false;
          queue.append(area, static_cast<std::size_t>(got));
          pending -= got;
        }
      }
      if (queue.take(piece, PIECE))
        taken += PIECE;
      else if (timedOut(start, spins))
        return false;
    }
    return true;
  });
}

// Raw, for reference only: one recv per FIONREAD, each piece taken as soon as
// it is whole, so the queue never grows. The pump may not work this way: it
// must collect everything pending.
Transfer rawEagerStream(std::size_t total) {
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket receiving = raw::Socket::connectTcp(listener.port());
  return timeTransfer(listener, total, [&](double start) {
    raw::ByteQueue queue;
    std::uint8_t area[PIECE], piece[PIECE];
    std::size_t taken = 0, spins = 0;
    while (taken < total) {
      long pending = receiving.pending();
      if (pending < 0) return false;
      if (pending > 0) {
        long got = receiving.receive(area, std::min<std::size_t>(static_cast<std::size_t>(pending), PIECE));
        if (got <= 0) return false;
        queue.append(area, static_cast<std::size_t>(got));
      }
      while (queue.take(piece, PIECE)) taken += PIECE;
      if (pending == 0 && timedOut(start, spins)) return false;
    }
    return true;
  });
}

// Raw, threaded: a reader thread receives 1024 bytes at a time into a locked
// queue; this thread takes 1024-byte pieces from it, one per lock.
Transfer rawThreadedStream(std::size_t total) {
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket receiving = raw::Socket::connectTcp(listener.port());
  raw::Lock lock;
  raw::ByteQueue queue;
  testhost::Background reader([&] {
    std::uint8_t area[PIECE];
    for (long got; (got = receiving.receive(area, PIECE)) > 0;) {
      raw::LockGuard guard(lock);
      queue.append(area, static_cast<std::size_t>(got));
    }
  });
  Transfer transfer = timeTransfer(listener, total, [&](double start) {
    std::uint8_t piece[PIECE];
    std::size_t taken = 0, spins = 0;
    while (taken < total) {
      bool took;
      {
        raw::LockGuard guard(lock);
        took = queue.take(piece, PIECE);
      }
      if (took)
        taken += PIECE;
      else if (timedOut(start, spins))
        return false;
    }
    return true;
  });
  receiving.shutdownBoth();  // ends the reader's receive
  return transfer;
}

// Raw, the platform's own ceiling: one waiting recv of 64 KiB after another
// into the same area, the bytes counted and left there.
Transfer rawBulkStream(std::size_t total) {
  raw::Socket listener = raw::Socket::listenTcp();
  raw::Socket receiving = raw::Socket::connectTcp(listener.port());
  return timeTransfer(listener, total, [&](double) {
    static std::uint8_t area[64 * 1024];
    std::size_t taken = 0;
    while (taken < total) {
      long got = receiving.receive(area, sizeof area);
      if (got <= 0) return false;
      taken += static_cast<std::size_t>(got);
    }
    return true;
  });
}

Report compare(const char* what, const Transfer& library, const Transfer& baseline, std::size_t total,
               double goal = 0.9) {
  Report report;
  double libraryRate = library.megabytesPerSecond(total), rawRate = baseline.megabytesPerSecond(total);
  report.ratios.push_back({"", rawRate > 0 ? libraryRate / rawRate : 0, goal});
  char row[160];
  std::snprintf(row, sizeof row, "%s, %zu MiB, MB/s | library %.1f | raw %.1f", what, total >> 20,
                libraryRate, rawRate);
  report.rows.push_back(row);
  return report;
}

// The sides alternate three times and each keeps its fastest: a busy spell
// of the shared machine then falls on both. (Under Wine that is some two
// minutes per comparison, each transfer a quarter of a minute.)
int repeatsFor(const Options& options) { return options.quick ? 1 : 3; }

// A transfer that did not complete is left out, not counted against the rest.
double secondsOf(const Transfer& transfer) { return transfer.complete ? transfer.seconds : -1; }

Transfer fastestTransfer(const Fastest& fastest) {
  Transfer transfer;
  transfer.complete = fastest.seconds() >= 0;
  if (transfer.complete) transfer.seconds = fastest.seconds();
  return transfer;
}

template <typename Raw>
Report alternate(testhost::LibraryHost& host, const Options& options, double flags, Raw raw, const char* what,
                 double goal = 0.9) {
  std::size_t total = streamBytes(options);
  Fastest baseline, library;
  for (int i = 0; i < repeatsFor(options); ++i) {
    baseline.add(secondsOf(raw(total)));
    library.add(secondsOf(libraryStream(host, flags, total)));
  }
  return compare(what, fastestTransfer(library), fastestTransfer(baseline), total, goal);
}

Report streamPolled(testhost::LibraryHost& host, const Options& options) {
  Report report = alternate(host, options, 0, rawPolledStream, "socReceiveString(1024), polled");
  if (options.platform == "native") {
    std::size_t total = streamBytes(options);
    char row[160];
    std::snprintf(row, sizeof row, "for reference: raw taking each piece as it arrives, MB/s | - | raw %.1f",
                  rawEagerStream(total).megabytesPerSecond(total));
    report.rows.push_back(row);
  }
  return report;
}

Report streamThreaded(testhost::LibraryHost& host, const Options& options) {
  return alternate(host, options, SF_THREADED, rawThreadedStream, "socReceiveString(1024), threaded");
}

// The library's best way to move bulk against the most the platform moves:
// under Wine every receive is a round trip to the Wine server, so the goal
// there is lower.
Report bulkLimit(testhost::LibraryHost& host, const Options& options) {
  double goal = options.platform == "native" ? 0.8 : 0.6;
  return alternate(host, options, 0, rawBulkStream, "socReceiveString(1024), polled, against recv of 64 KiB",
                   goal);
}

BENCH_COMPARISON("bulk-limit", bulkLimit);
BENCH_COMPARISON("stream-polled", streamPolled);
BENCH_COMPARISON("stream-threaded", streamThreaded);

}  // namespace
}  // namespace bench
