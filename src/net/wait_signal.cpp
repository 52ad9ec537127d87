// The signal that wakes a wait on many sockets (see wait_signal.h).
#include "net/wait_signal.h"

namespace scriptsock {

WaitSignal waitSignal;

bool WaitSignal::open() {
  if (!opened_) opened_ = platform::openWake(wake_);
  return opened_;
}

void WaitSignal::close() {
  if (!opened_) return;
  platform::closeWake(wake_);
  opened_ = false;
}

// The host's thread stores armed_ and then reads the queues; a reader stores
// its queue's size and then reads armed_. The fences on both sides make sure
// that at least one of them sees the other's store: an arrival is either seen
// by the host's look or wakes its wait.
void WaitSignal::arm() {
  given_.store(false, std::memory_order_relaxed);
  // A reader that sees armed_ sees given_ cleared too, so its give is sent.
  armed_.store(true, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void WaitSignal::give() noexcept {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!armed_.load(std::memory_order_acquire) || given_.exchange(true)) return;
  platform::wake(wake_);
}

}  // namespace scriptsock
