// What the flood tests share: the queue's limit as a script sees it, how much
// to send on each target, a plain peer that streams the numbered pattern, and
// numbered datagrams that show whether each came back whole and in order.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/background.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/stream_pattern.h"

namespace testhost {

// The most bytes a socket queues, and the mark a full stream must be read
// down to before it takes bytes from the system again.
constexpr std::uint64_t QUEUE_LIMIT = 8u << 20;
constexpr std::uint64_t QUEUE_LOW_MARK = QUEUE_LIMIT / 2;

// Does not divide the limit, so that a datagram cut to fit would show.
constexpr std::size_t DATAGRAM = 1000;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Many times the limit everywhere. Under Wine, whose loopback moves 15 to
// 500 MB/s and whose every socket call is a round trip to its server, less;
// under a sanitizer too, where each byte checked costs more.
inline std::uint64_t floodBytes() {
  if (underWine()) return 256u << 20;
  return SANITIZED ? 256u << 20 : 1024u << 20;
}

// A plain peer sending `total` bytes of the pattern from a thread of its own.
// `accepted` counts the bytes the system took; the peer gives up, and `ok`
// turns false, once nobody takes any for a few seconds.
class PatternFlood {
 public:
  // Longer than the tests leave a socket unread and then need to read it down
  // to its low mark, which under a sanitizer on a busy machine takes seconds.
  static constexpr int STALL_MS = 20000;

  PatternFlood(PlainSocket& peer, std::uint64_t total)
      : sender_([this, &peer, total] {
          std::string block(BLOCK, '\0');
          StreamPattern pattern;
          while (accepted < total) {
            std::size_t size = total - accepted < BLOCK ? static_cast<std::size_t>(total - accepted) : BLOCK;
            block.resize(size);
            pattern.fill(&block[0], size);
            if (!peer.sendAll(block, STALL_MS)) {
              ok = false;
              break;
            }
            accepted += size;
          }
          done = true;
        }) {}

  bool started() const { return sender_.started(); }

  std::atomic<std::uint64_t> accepted{0};
  std::atomic<bool> ok{true};
  std::atomic<bool> done{false};

 private:
  static constexpr std::size_t BLOCK = 256u << 10;
  Background sender_;  // last: the thread starts once the counters exist
};

// Datagram `number`: DATAGRAM bytes of the pattern from record 64 * number on.
inline std::string datagramOf(std::uint32_t number) {
  std::string bytes(DATAGRAM, '\0');
  StreamPattern pattern(std::uint64_t{number} * 1024);
  pattern.fill(&bytes[0], DATAGRAM);
  return bytes;
}

// Datagrams read back: each must be one whole datagram, later than the last.
struct DatagramTally {
  std::uint64_t count = 0;
  long long last = -1;
  std::string fault;

  void take(const char* bytes, std::size_t size) {
    char digits[16] = {0};
    std::memcpy(digits, bytes, size < 15 ? size : 15);
    unsigned long long record = std::strtoull(digits, nullptr, 16);
    long long number = static_cast<long long>(record / 64);
    if (fault.empty() &&
        (size != DATAGRAM || record % 64 != 0 ||
         std::memcmp(bytes, datagramOf(static_cast<std::uint32_t>(number)).data(), size) != 0))
      fault = "datagram " + std::to_string(count + 1) + " read back damaged or cut: '" +
              std::string(bytes, size < 32 ? size : 32) + "...' (" + std::to_string(size) + " bytes)";
    if (fault.empty() && number <= last)
      fault = "datagram " + std::to_string(number) + " after " + std::to_string(last);
    last = number;
    ++count;
  }

  // Reads every whole datagram queued; false when none was there.
  bool readQueued(Exports& x, double socket) {
    bool any = false;
    for (const char* bytes; (bytes = x.socReceiveString(socket, 0, DATAGRAM))[0] != '\0'; any = true)
      take(bytes, std::strlen(bytes));
    return any;
  }
};

}  // namespace testhost
