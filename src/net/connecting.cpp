// Connects that never wait (see connecting.h).
#include "net/connecting.h"

#include <new>

#include "net/address.h"
#include "net/connect_race.h"
#include "net/wait_signal.h"

namespace scriptsock {
namespace {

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
  ConnectCandidates candidates;
  platform::Failure failure =
      failureOf(resolveCandidates(hostGiven_ ? host_.c_str() : nullptr, port_, candidates));
  platform::Descriptor connected = platform::NO_DESCRIPTOR;
  if (failure == platform::Failure::NONE)
    failure = raceConnects(candidates, {startedUs_, timeoutMs_, &abandoned_}, connected);
  handOver(connected, failure);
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
