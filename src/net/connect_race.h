// Connects to a host that has several addresses: attempts started one after
// another, 250 ms apart or as soon as one fails, the families taking turns,
// and the first to connect kept. Both kinds of connect, waiting or not, use it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/address.h"
#include "net/platform.h"

namespace scriptsock {

// How long an attempt has to itself before the next starts beside it.
constexpr int ATTEMPT_HEAD_START_MS = 250;

// Reorders the addresses for racing: the first one's family first, then the
// two families in turn while both have addresses left, each family's
// addresses kept in the order they came in.
void orderForRacing(platform::Address* addresses, std::size_t count);

// What ends a race early. The limit counts from startedUs (0: none beyond
// each attempt's system limit) and is read again at each look, so that it
// may change meanwhile; an abandoned race ends within about 50 ms.
struct RaceLimits {
  std::uint64_t startedUs;
  const std::atomic<std::uint32_t>& timeoutMs;
  const std::atomic<bool>* abandoned;  // null: never
};

// Races connects to the candidates in orderForRacing's order. NONE with the
// winner in `connected`, in blocking mode, every other attempt closed; else
// why the last attempt failed, TIMED_OUT when the limit passed first, OTHER
// when abandoned, with nothing left open.
platform::Failure raceConnects(ConnectCandidates candidates, const RaceLimits& limits,
                               platform::Descriptor& connected);

}  // namespace scriptsock
