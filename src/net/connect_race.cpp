// Connection racing (see connect_race.h).
#include "net/connect_race.h"

namespace scriptsock {
namespace {

// The longest wait between two looks at the limits.
constexpr int LOOK_MS = 50;

// The attempts under way; what is left at the end is closed.
class Attempts {
 public:
  Attempts() = default;
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;
  ~Attempts() {
    for (std::size_t i = 0; i < count_; ++i) platform::closeSocket(sockets_[i]);
  }

  std::size_t count() const { return count_; }
  const platform::Descriptor* sockets() const { return sockets_; }
  void add(platform::Descriptor socket) { sockets_[count_++] = socket; }
  // Takes one out of the race, open.
  platform::Descriptor take(std::size_t index) {
    const platform::Descriptor socket = sockets_[index];
    sockets_[index] = sockets_[--count_];
    return socket;
  }

 private:
  platform::Descriptor sockets_[platform::MOST_CONNECTS];
  std::size_t count_ = 0;
};

// False once the limit has passed; else how long the next wait may be.
bool timeLeft(const RaceLimits& limits, std::uint64_t nowUs, int& waitMs) {
  waitMs = LOOK_MS;
  const std::uint32_t limitMs = limits.timeoutMs;
  if (limitMs == 0) return true;
  const std::uint64_t spentMs = (nowUs - limits.startedUs) / 1000;
  if (spentMs >= limitMs) return false;
  if (limitMs - spentMs < static_cast<std::uint64_t>(waitMs)) waitMs = static_cast<int>(limitMs - spentMs);
  return true;
}

platform::Failure win(platform::Descriptor socket, platform::Descriptor& connected) {
  platform::setBlocking(socket, true);  // a client's mode, as a connect that waits leaves it
  connected = socket;
  return platform::Failure::NONE;
}

}  // namespace

void orderForRacing(platform::Address* addresses, std::size_t count) {
  platform::Address ordered[platform::MOST_CONNECTS];
  std::size_t taken[2] = {0, 0};  // of each family, by index in `addresses` order
  std::size_t next[2] = {0, 0};   // where each family's next address is looked for
  const int firstFamily = count > 0 && addresses[0].family == platform::Family::IPV6 ? 1 : 0;
  auto familyOf = [&](std::size_t i) { return addresses[i].family == platform::Family::IPV6 ? 1 : 0; };
  auto takeNext = [&](int family) {
    while (next[family] < count && familyOf(next[family]) != family) ++next[family];
    if (next[family] == count) return false;
    ordered[taken[0] + taken[1]] = addresses[next[family]++];
    ++taken[family];
    return true;
  };
  int family = firstFamily;
  while (taken[0] + taken[1] < count) {
    if (!takeNext(family)) takeNext(1 - family);
    family = 1 - family;
  }
  for (std::size_t i = 0; i < count; ++i) addresses[i] = ordered[i];
}

platform::Failure raceConnects(ConnectCandidates candidates, const RaceLimits& limits,
                               platform::Descriptor& connected) {
  orderForRacing(candidates.addresses, candidates.count);
  Attempts pending;
  std::size_t started = 0;
  std::uint64_t nextStartUs = 0;
  platform::Failure failure = platform::Failure::OTHER;
  for (;;) {
    if (limits.abandoned != nullptr && *limits.abandoned) return platform::Failure::OTHER;
    const std::uint64_t nowUs = platform::monotonicMicroseconds();
    int waitMs = 0;
    if (!timeLeft(limits, nowUs, waitMs)) return platform::Failure::TIMED_OUT;
    const bool moreToStart = started < candidates.count;
    if (moreToStart && (pending.count() == 0 || nowUs >= nextStartUs)) {
      const platform::Address& remote = candidates.addresses[started++];
      const platform::Descriptor socket = platform::openSocket(platform::SocketKind::STREAM, remote.family);
      if (socket == platform::NO_DESCRIPTOR) {
        failure = platform::lastFailure();
        continue;
      }
      const platform::ConnectStep step = platform::beginConnect(socket, remote, failure);
      if (step == platform::ConnectStep::CONNECTED) return win(socket, connected);
      if (step == platform::ConnectStep::FAILED) {
        platform::closeSocket(socket);
        continue;
      }
      pending.add(socket);
      nextStartUs = nowUs + ATTEMPT_HEAD_START_MS * 1000ULL;
      continue;
    }
    if (pending.count() == 0) return failure;  // every attempt failed
    if (moreToStart) {
      const std::uint64_t untilNextMs = (nextStartUs - nowUs + 999) / 1000;
      if (untilNextMs < static_cast<std::uint64_t>(waitMs)) waitMs = static_cast<int>(untilNextMs);
    }
    std::size_t ended = 0;
    platform::Failure endedWhy = platform::Failure::OTHER;
    const platform::ConnectStep step =
        platform::continueConnects(pending.sockets(), pending.count(), waitMs, ended, endedWhy);
    if (step == platform::ConnectStep::PENDING) continue;
    if (ended == pending.count()) return endedWhy;  // the wait itself failed
    const platform::Descriptor socket = pending.take(ended);
    if (step == platform::ConnectStep::CONNECTED) return win(socket, connected);
    platform::closeSocket(socket);
    failure = endedWhy;
    nextStartUs = nowUs;  // a failure starts the next attempt at once
  }
}

}  // namespace scriptsock
