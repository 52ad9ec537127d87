// The one signal that wakes a wait on many sockets: reader threads give it
// when their queue gains bytes or their input ends. While nobody waits,
// giving it costs an atomic load; while the host's thread waits, the first
// give wakes it and the rest cost an exchange.
#pragma once

#include <atomic>

#include "net/platform.h"

namespace scriptsock {

class WaitSignal {
 public:
  constexpr WaitSignal() = default;

  // ---- on the host's thread ----
  // Makes the wake once; false when it cannot be made.
  bool open();
  // At unload, once no reader thread runs.
  void close();
  // Before looking at the queues: a give from then on wakes the next wait.
  void arm();
  void disarm() { armed_.store(false, std::memory_order_relaxed); }
  const platform::Wake& wake() const { return wake_; }

  // ---- on any thread, after the change it reports ----
  void give() noexcept;

 private:
  std::atomic<bool> armed_{false};
  std::atomic<bool> given_{false};  // a wake was sent since arm()
  platform::Wake wake_;
  bool opened_ = false;
};

// Constant-initialized and trivially destroyed, so that it outlives every
// reader thread whatever order the runtime ends objects in.
extern WaitSignal waitSignal;

}  // namespace scriptsock
