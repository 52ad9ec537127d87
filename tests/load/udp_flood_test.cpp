// A flood of small datagrams, as fast as a plain sender can make them for two
// seconds, into a threaded and into a polled library socket. Every datagram
// carries its number, so what the library hands back shows order, duplicates
// and damage; the system's own drop count for the socket accounts for the
// rest. Afterwards a paced burst must arrive whole, and the memory the
// library holds must follow what it received.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "load/process_state.h"
#include "support/background.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/timing.h"

namespace testhost {
namespace {

const int FLOOD_MS = 2000;
const std::size_t RECORD = 16;  // 8 hex digits of the number, 8 of a hash of it
const std::size_t CHUNK = 1024;
const std::uint32_t BURST = 200;
const int BURST_PAUSE_MS = 1;
const std::uint64_t MEMORY_SLACK = 32u << 20;

void formatRecord(std::uint32_t number, char (&record)[RECORD + 1]) {
  std::snprintf(record, sizeof record, "%08x%08x", number, number * 2654435761u);
}

std::string datagramOf(std::uint32_t number) {
  char record[RECORD + 1];
  formatRecord(number, record);
  return record;
}

// The numbers handed back by the library, checked as they come.
struct Tally {
  std::uint64_t count = 0;
  std::uint32_t next = 0;  // every later number must be at least this
  std::uint32_t burstStart = ~0u;
  std::uint32_t burstCount = 0;
  std::string fault;

  // Allocates nothing per record: under AddressSanitizer the memory freed
  // here would stay in quarantine and swamp the library's own.
  void take(const char* bytes, std::size_t size) {
    for (std::size_t at = 0; at + RECORD <= size; at += RECORD) {
      char digits[9] = {0};
      std::memcpy(digits, bytes + at, 8);
      std::uint32_t number = static_cast<std::uint32_t>(std::strtoul(digits, nullptr, 16));
      char expected[RECORD + 1];
      formatRecord(number, expected);
      if (fault.empty() && std::memcmp(bytes + at, expected, RECORD) != 0)
        fault = "damaged record '" + std::string(bytes + at, RECORD) + "'";
      if (fault.empty() && number < next)
        fault = "number " + std::to_string(number) + " after " + std::to_string(next - 1);
      next = number + 1;
      ++count;
      if (number >= burstStart) ++burstCount;
    }
  }
};

class UdpFlood : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override { ASSERT_TRUE(host.loaded()); }

  // Takes every whole record queued, a chunk at a time where it can.
  void readAll(double h, Tally& tally) {
    for (;;) {
      const char* chunk = x.socReceiveString(h, 0, CHUNK);
      if (chunk[0] == '\0') chunk = x.socReceiveString(h, 0, RECORD);
      if (chunk[0] == '\0') return;
      tally.take(chunk, std::strlen(chunk));
    }
  }

  // The bytes queued, found with peeks alone (which take nothing).
  std::uint64_t queuedBytes(double h) {
    std::uint64_t low = 0, high = 1;
    while (x.socPeek(h, VT_STRING, static_cast<double>(high)) == 1) high *= 2;
    while (high - low > 1) {
      std::uint64_t middle = (low + high) / 2;
      (x.socPeek(h, VT_STRING, static_cast<double>(middle)) == 1 ? low : high) = middle;
    }
    return low;
  }

  LibraryHost host;
  Exports& x = host.x;
};

TEST_P(UdpFlood, LosesNothingTheSystemDeliveredAndKeepsWorking) {
  const double flags = GetParam();
  const bool threaded = flags == SF_UDP + SF_THREADED;
  const char* kind = threaded ? "threaded" : "polled";
  std::uint16_t port = freePort();
  double h = x.socCreate(flags, port, text(""));
  ASSERT_GT(h, 0);
  PlainSocket sender = PlainSocket::bindUdp();
  ASSERT_TRUE(sender.valid());
  const std::uint64_t memoryBefore = residentBytes();

  // A threaded socket is left alone: its queue holds all the flood brought.
  // A polled one is read all the while, each read collecting what is pending.
  Tally tally;
  std::atomic<bool> flooding{true};
  std::uint32_t sent = 0;
  {
    Background flood([&] {
      auto start = Clock::now();
      while (msSince(start) < FLOOD_MS)
        if (sender.sendTo(datagramOf(sent), port)) ++sent;
      flooding = false;
    });
    ASSERT_TRUE(flood.started());
    while (!threaded && flooding) readAll(h, tally);
  }

  std::uint64_t queued = queuedBytes(h);
  std::uint64_t settled = ~std::uint64_t{0};
  // The reader may still be taking what the system holds for the socket.
  eventually(
      [&] {
        settled = queued;
        sleepMilliseconds(100);
        queued = queuedBytes(h);
        return queued == settled;
      },
      10000);
  const std::uint64_t memoryAfter = residentBytes();
  const std::uint64_t readBefore = tally.count;
  readAll(h, tally);
  if (threaded) {
    EXPECT_EQ(queued, (tally.count - readBefore) * RECORD) << "queued bytes are the datagrams received";
  }
  EXPECT_EQ(tally.fault, "");
  EXPECT_GT(tally.count, 0u);
  const long long drops = udpSocketDrops(port);
  if (drops >= 0) {
    EXPECT_EQ(tally.count + static_cast<std::uint64_t>(drops), sent)
        << "every datagram sent was either "
           "handed back or dropped by the system";
  }

  const std::uint64_t received = tally.count * RECORD;
  const std::uint64_t growth = memoryAfter > memoryBefore ? memoryAfter - memoryBefore : 0;
  if (memoryBefore != 0) {
    EXPECT_LE(growth, 4 * received + MEMORY_SLACK);
  }

  // The socket still works: a paced burst arrives whole.
  tally.burstStart = sent;
  for (std::uint32_t i = 0; i < BURST; ++i) {
    ASSERT_TRUE(sender.sendTo(datagramOf(sent + i), port));
    sleepMilliseconds(BURST_PAUSE_MS);
  }
  EXPECT_TRUE(eventually(
      [&] {
        readAll(h, tally);
        return tally.burstCount >= BURST;
      },
      5000));
  EXPECT_EQ(tally.burstCount, BURST);
  EXPECT_EQ(tally.fault, "");

  std::printf(
      "flood %s: %u datagrams of %zu bytes sent in %d ms (%.0f/s); %llu handed back in order, "
      "%lld dropped by the system, lost by the library %lld; %llu bytes queued after the flood; "
      "memory grew %llu KiB for %llu KiB received; burst of %u: %u arrived\n",
      kind, sent, RECORD, FLOOD_MS, sent * 1000.0 / FLOOD_MS,
      static_cast<unsigned long long>(tally.count - tally.burstCount), drops,
      drops >= 0
          ? static_cast<long long>(sent) - static_cast<long long>(tally.count - tally.burstCount) - drops
          : -1,
      static_cast<unsigned long long>(queued), static_cast<unsigned long long>(growth >> 10),
      static_cast<unsigned long long>(received >> 10), BURST, tally.burstCount);
  EXPECT_EQ(x.socDestroy(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Load, UdpFlood, ::testing::Values(SF_UDP + SF_THREADED, SF_UDP),
                         [](const ::testing::TestParamInfo<double>& param) {
                           return param.param == SF_UDP ? std::string("Polled") : std::string("Threaded");
                         });

}  // namespace
}  // namespace testhost
