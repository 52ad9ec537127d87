// Trials of a wait that a peer ends at a random moment: before each trial
// the host's side says it is about to wait, the peer sends after a random
// pause and notes when, and the trial's figure is how late the wait returned.
// Shared by the benchmarks of waiting reads and of waiting on many sockets.
#pragma once

#include <random>
#include <vector>

#include "raw.h"
#include "support/background.h"
#include "support/peer.h"

namespace bench {

struct WakePause {
  int fromMs;
  int toMs;
  unsigned seed;
};

// Runs `trials` waits; waitOnce() waits and says whether it ended as it
// should. Milliseconds from each send to the return of its wait, up to the
// first wait that did not.
template <typename WaitOnce>
std::vector<double> lateWakes(raw::Socket& peer, const char* message, int length, WakePause pause, int trials,
                              WaitOnce waitOnce) {
  std::vector<double> lateMs;
  raw::Lock lock;
  std::vector<double> sentAt(trials, 0);
  std::vector<bool> waiting(trials, false);
  testhost::Background sender([&] {
    std::mt19937 random(pause.seed);
    std::uniform_int_distribution<int> pauseMs(pause.fromMs, pause.toMs);
    for (int i = 0; i < trials; ++i) {
      for (bool ready = false; !ready; testhost::sleepMilliseconds(1)) {
        raw::LockGuard guard(lock);
        ready = waiting[i];
      }
      testhost::sleepMilliseconds(pauseMs(random));
      {
        raw::LockGuard guard(lock);
        sentAt[i] = raw::nowSeconds();
      }
      if (!peer.sendAll(message, length)) return;
    }
  });
  for (int i = 0; i < trials; ++i) {
    {
      raw::LockGuard guard(lock);
      waiting[i] = true;
    }
    bool right = waitOnce();
    double returnedAt = raw::nowSeconds();
    if (!right) break;
    raw::LockGuard guard(lock);
    lateMs.push_back((returnedAt - sentAt[i]) * 1e3);
  }
  return lateMs;
}

}  // namespace bench
