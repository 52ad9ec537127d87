// A backlog of 32-bit integers already queued on a threaded socket, read one
// socReceiveReal at a time, beside a raw loop that locks, decodes 4 bytes and
// unlocks. Twice the backlog must take about twice as long.
#include <cstdio>
#include <string>

#include "harness.h"
#include "raw.h"
#include "scriptsock.h"
#include "support/background.h"
#include "support/timing.h"

namespace bench {
namespace {

constexpr int REPEATS = 3;  // the best of them counts: the machine is shared

std::string littleEndianIntegers(std::size_t count) {
  std::string bytes(count * 4, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    auto value = static_cast<std::uint32_t>(i);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>(value >> (8 * b));
  }
  return bytes;
}

double sumUpTo(std::size_t count) { return static_cast<double>(count) * (count - 1) / 2; }

// Seconds for `count` socReceiveReal(VT_INT) reads of a queue that holds
// them all before the clock starts; -1 when the values come out wrong.
double libraryDrain(testhost::LibraryHost& host, const std::string& values, std::size_t count) {
  raw::Socket listener = raw::Socket::listenTcp();
  double socket = host.x.socCreate(SF_THREADED, listener.port(), testhost::text("127.0.0.1"));
  raw::Socket peer = listener.accept();
  double seconds = -1;
  if (socket > 0 && peer.sendAll(values.data(), values.size()) &&
      testhost::eventually([&] { return host.x.socPeek(socket, VT_STRING, values.size()) == 1; }, 120000)) {
    double sum = 0;
    double start = raw::nowSeconds();
    for (std::size_t i = 0; i < count; ++i) sum += host.x.socReceiveReal(socket, VT_INT);
    seconds = raw::nowSeconds() - start;
    if (sum != sumUpTo(count)) seconds = -1;
  }
  host.x.socDestroy(socket);
  return seconds;
}

double rawDrain(const std::string& values, std::size_t count) {
  raw::Lock lock;
  raw::ByteQueue queue;
  queue.append(values.data(), values.size());
  double sum = 0;
  double start = raw::nowSeconds();
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t bytes[4] = {};
    {
      raw::LockGuard guard(lock);
      queue.take(bytes, 4);
    }
    auto value = static_cast<std::int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                           static_cast<std::uint32_t>(bytes[3]) << 24);
    sum += value;
  }
  double seconds = raw::nowSeconds() - start;
  return sum == sumUpTo(count) ? seconds : -1;
}

Report typedDrain(testhost::LibraryHost& host, const Options& options) {
  const std::size_t count = options.quick ? 100000 : 1000000;
  const std::string once = littleEndianIntegers(count), twice = littleEndianIntegers(2 * count);
  // The three alternate, so that a slow spell of the shared machine falls on each.
  Fastest rawRuns, libraryRuns, twiceRuns;
  for (int i = 0; i < REPEATS; ++i) {
    rawRuns.add(rawDrain(once, count));
    libraryRuns.add(libraryDrain(host, once, count));
    twiceRuns.add(libraryDrain(host, twice, 2 * count));
  }
  bool measured = !rawRuns.failed() && !libraryRuns.failed() && !twiceRuns.failed();
  double baseline = rawRuns.seconds(), library = libraryRuns.seconds(), libraryTwice = twiceRuns.seconds();
  Report report;
  report.ratios.push_back({"", measured ? baseline / library : 0, 0.5});
  report.ratios.push_back({"linear", measured ? libraryTwice / library : 99, 2.3, true});
  char row[200];
  std::snprintf(row, sizeof row, "%zu VT_INT reads, ns each | library %.1f | raw %.1f", count,
                library * 1e9 / count, baseline * 1e9 / count);
  report.rows.push_back(row);
  std::snprintf(row, sizeof row, "%zu vs %zu VT_INT reads, ms | library %.2f vs %.2f | -", 2 * count, count,
                libraryTwice * 1e3, library * 1e3);
  report.rows.push_back(row);
  return report;
}

BENCH_COMPARISON("typed-drain", typedDrain);

}  // namespace
}  // namespace bench
