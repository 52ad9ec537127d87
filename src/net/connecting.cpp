// Connects that never wait (see connecting.h).
#include "net/connecting.h"

#include <new>

#include "net/address.h"
#include "net/wait_signal.h"

namespace scriptsock {
namespace {

// How often a connect under way looks whether it was abandoned: a socket
// destroyed while connecting, or an unload, waits at most about this long.
constexpr int ABANDON_CHECK_MS = 50;

// Host thread only: every connect started and not yet freed.
PendingConnect* everyPending = nullptr;

}  // namespace

// Frees the connects whose thread has ended and that nobody needs any more;
// with waitForAll, first waits for every one of them to end.
void freeEndedConnects(bool waitForAll) {
  for (PendingConnect** link = &everyPending; *link != nullptr;) {
    PendingConnect* pending = *link;
    bool done;
    {
      platform::LockGuard guard(pending->lock_);
      done = pending->ended_ && pending->abandoned_;
    }
    if (!done && !waitForAll) {
      link = &pending->next_;
      continue;
    }
    *link = pending->next_;
    platform::joinThread(pending->thread_);
    delete pending;
  }
}

PendingConnect::PendingConnect(const char* host, std::uint16_t port, std::uint32_t timeoutMs,
                               std::uint32_t handle)
    : handle_(handle),
      host_(host == nullptr ? "" : host),
      hostGiven_(host != nullptr),
      port_(port),
      startedUs_(platform::monotonicMicroseconds()),
      timeoutMs_(timeoutMs) {}

PendingConnect* PendingConnect::start(const char* host, std::uint16_t port, std::uint32_t timeoutMs,
                                      std::uint32_t handle, platform::Failure& failure) {
  freeEndedConnects(false);
  failure = platform::Failure::OUT_OF_MEMORY;
  auto* pending = new (std::nothrow) PendingConnect(host, port, timeoutMs, handle);
  if (pending == nullptr) return nullptr;
  if (!platform::startThread(pending->thread_, &PendingConnect::entry, pending)) {
    delete pending;
    failure = platform::Failure::OTHER;
    return nullptr;
  }
  pending->next_ = everyPending;
  everyPending = pending;
  return pending;
}

bool PendingConnect::takeOutcome(ConnectOutcome& outcome) {
  platform::LockGuard guard(lock_);
  if (!ended_ || taken_) return false;
  outcome = outcome_;
  taken_ = true;
  return true;
}

void PendingConnect::finish(PendingConnect* taken) {
  for (PendingConnect** link = &everyPending; *link != nullptr; link = &(*link)->next_)
    if (*link == taken) {
      *link = taken->next_;
      break;
    }
  platform::joinThread(taken->thread_);  // it handed over its outcome and is leaving
  delete taken;
}

void PendingConnect::abandon() {
  platform::LockGuard guard(lock_);
  abandoned_ = true;
  if (ended_ && outcome_.descriptor != platform::NO_DESCRIPTOR) {
    platform::closeSocket(outcome_.descriptor);  // ended, but nobody took it
    outcome_.descriptor = platform::NO_DESCRIPTOR;
  }
}

void PendingConnect::entry(void* pending) { static_cast<PendingConnect*>(pending)->run(); }

void PendingConnect::run() {
  platform::Address remote;
  platform::Failure failure = failureOf(resolveAddress(hostGiven_ ? host_.c_str() : nullptr, port_, remote));
  platform::Descriptor connected = platform::NO_DESCRIPTOR;
  if (failure == platform::Failure::NONE) failure = connect(remote, connected);
  handOver(connected, failure);
}

// A look every ABANDON_CHECK_MS at most, so that an abandoned connect ends soon.
platform::Failure PendingConnect::connect(const platform::Address& remote, platform::Descriptor& connected) {
  platform::Descriptor descriptor = platform::openSocket(platform::SocketKind::STREAM, remote.family);
  if (descriptor == platform::NO_DESCRIPTOR) return platform::lastFailure();
  platform::Failure failure = platform::Failure::NONE;
  platform::ConnectStep step = platform::beginConnect(descriptor, remote, failure);
  int waitMs = 0;
  while (step == platform::ConnectStep::PENDING && !abandoned_) {
    if (!timeLeft(waitMs)) {
      failure = platform::Failure::TIMED_OUT;
      break;
    }
    step = platform::continueConnect(descriptor, waitMs, failure);
  }
  if (step != platform::ConnectStep::CONNECTED) {
    platform::closeSocket(descriptor);
    return failure == platform::Failure::NONE ? platform::Failure::OTHER : failure;
  }
  platform::setBlocking(descriptor, true);  // a client's mode, as a waiting connect leaves it
  connected = descriptor;
  return platform::Failure::NONE;
}

// False once the limit has passed; else how long the next wait may be.
bool PendingConnect::timeLeft(int& waitMs) const {
  waitMs = ABANDON_CHECK_MS;
  const std::uint32_t limitMs = timeoutMs_;
  if (limitMs == 0) return true;
  const std::uint64_t spentMs = (platform::monotonicMicroseconds() - startedUs_) / 1000;
  if (spentMs >= limitMs) return false;
  if (limitMs - spentMs < static_cast<std::uint64_t>(waitMs)) waitMs = static_cast<int>(limitMs - spentMs);
  return true;
}

void PendingConnect::handOver(platform::Descriptor descriptor, platform::Failure failure) {
  {
    platform::LockGuard guard(lock_);
    ended_ = true;
    if (abandoned_) {
      if (descriptor != platform::NO_DESCRIPTOR) platform::closeSocket(descriptor);
    } else {
      outcome_ = {descriptor, failure};
    }
  }
  // The end is a notice for the wait on many sockets, as a reader's delivery is.
  if (handle_ != 0 && !abandoned_) waitNotices.add(handle_);
  waitSignal.give();  // both constant-initialized: safe even while the library unloads
}

void endConnecting() {
  for (PendingConnect* pending = everyPending; pending != nullptr; pending = pending->next_)
    pending->abandon();
  freeEndedConnects(true);
}

}  // namespace scriptsock
