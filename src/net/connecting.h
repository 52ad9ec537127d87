// Connects that never wait: the name lookup and the connect run on a thread
// of their own, and the outcome is handed over under a lock for the host's
// thread to take. The host's thread alone starts, takes and abandons them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "net/platform.h"

namespace scriptsock {

// What a connect that ended hands over: a connected descriptor in blocking
// mode, or none and why.
struct ConnectOutcome {
  platform::Descriptor descriptor = platform::NO_DESCRIPTOR;
  platform::Failure failure = platform::Failure::NONE;
};

class PendingConnect {
 public:
  // Starts the lookup of `host` (a name that is not found fails: no
  // loopback here) and the race of connects to its addresses (see
  // connect_race.h), limited to timeoutMs from now (0: the system's own
  // limit on each attempt). Its end is a notice of `handle` for the wait on
  // many sockets. Null, with `failure` set, when no thread starts.
  static PendingConnect* start(const char* host, std::uint16_t port, std::uint32_t timeoutMs,
                               std::uint32_t handle, platform::Failure& failure);
  // A new limit, counted from the start; it holds from the thread's next look.
  void setTimeout(std::uint32_t timeoutMs) { timeoutMs_ = timeoutMs; }
  // True once the connect ended; the caller then owns what `outcome` holds
  // and must end this with finish().
  bool takeOutcome(ConnectOutcome& outcome);
  // After takeOutcome: joins the thread, which is leaving, and frees this.
  static void finish(PendingConnect* taken);
  // The socket gives up on it and forgets it. The thread ends at its next
  // look (a lookup under way ends first), closing what it made; what is left
  // is freed later by the host's thread.
  void abandon();

 private:
  PendingConnect(const char* host, std::uint16_t port, std::uint32_t timeoutMs, std::uint32_t handle);
  static void entry(void* pending);
  void run();
  void handOver(platform::Descriptor descriptor, platform::Failure failure);

  const std::uint32_t handle_;  // the socket's, for the wait's notice at the end; 0: none
  const std::string host_;
  const bool hostGiven_;  // none means 0.0.0.0, as for a connect that waits
  const std::uint16_t port_;
  const std::uint64_t startedUs_;
  std::atomic<std::uint32_t> timeoutMs_;
  std::atomic<bool> abandoned_{false};
  platform::Thread thread_;
  PendingConnect* next_ = nullptr;  // every pending connect, for the host's thread to free and at unload

  platform::Lock lock_;
  // Guarded by lock_:
  bool ended_ = false;
  bool taken_ = false;
  ConnectOutcome outcome_;

  friend void endConnecting();
  friend void freeEndedConnects(bool waitForAll);
};

// At unload, once no socket is left: waits until every connect's thread has
// ended (one in a lookup first finishes it: lookups cannot be cut short).
void endConnecting();

}  // namespace scriptsock
