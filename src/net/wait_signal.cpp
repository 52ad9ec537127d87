// The signal that wakes a wait on many sockets and the notices that tell it
// where to look (see wait_signal.h).
#include "net/wait_signal.h"

#include <new>

namespace scriptsock {

WaitSignal waitSignal;
WaitNotices waitNotices;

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

struct WaitNotices::List {
  platform::Lock lock;
  std::vector<std::uint32_t> handles;
};

void WaitNotices::open() {
  if (list_.load() != nullptr) return;
  List* made = new (std::nothrow) List;
  if (made == nullptr) lost_ = true;
  list_.store(made);
}

void WaitNotices::close() {
  delete list_.exchange(nullptr);
  lost_ = false;
}

bool WaitNotices::take(std::vector<std::uint32_t>& into) {
  into.clear();
  if (List* list = list_.load()) {
    platform::LockGuard guard(list->lock);
    into.swap(list->handles);  // each side keeps the other's room: no allocation once warm
  } else {
    lost_ = true;
  }
  return lost_.exchange(false);
}

void WaitNotices::add(std::uint32_t handle) noexcept {
  List* list = list_.load();
  if (list == nullptr) {
    lost_ = true;
    return;
  }
  platform::LockGuard guard(list->lock);
  try {
    list->handles.push_back(handle);
  } catch (...) {
    lost_ = true;
  }
}

}  // namespace scriptsock
