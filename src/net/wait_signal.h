// The one signal that wakes a wait on many sockets: reader threads give it
// when their queue gains bytes or their input ends. While nobody waits,
// giving it costs an atomic load; while the host's thread waits, the first
// give wakes it and the rest cost an exchange.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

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

// The handles of the sockets whose readiness may have changed since the
// wait last looked: any thread lists one (a reader thread's delivery, the
// pump's, an end), the host's thread takes them all. A socket's own flag
// keeps it listed once until taken. Should memory run out, the wait is told
// to look at every socket instead.
class WaitNotices {
 public:
  constexpr WaitNotices() = default;

  // ---- on the host's thread ----
  // Before the first handle is listed; listing before it, or after a failed
  // open, counts as lost.
  void open();
  // At unload, once no reader thread runs.
  void close();
  // Moves the listed handles into `into`, which it empties first. True when
  // some were lost: every socket must be looked at.
  bool take(std::vector<std::uint32_t>& into);

  // ---- on any thread ----
  void add(std::uint32_t handle) noexcept;

 private:
  struct List;
  std::atomic<List*> list_{nullptr};
  std::atomic<bool> lost_{false};
};

// Constant-initialized and trivially destroyed, so that they outlive every
// reader thread whatever order the runtime ends objects in.
extern WaitSignal waitSignal;
extern WaitNotices waitNotices;

}  // namespace scriptsock
