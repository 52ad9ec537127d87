// A socket that runs out of memory while a peer floods it must not take the
// host's process with it, and must not lie: the stream ends with what it
// queued, with no byte missing before that point, and the host goes on. Both
// fill paths: a reader thread (flags 4) and the pump of a polled socket
// (flags 0) that the host drives with peeks. The limit is the process's
// address space, so this runs on POSIX builds without a sanitizer (their
// shadow memory needs more than any sane limit).
//
//   reader_out_of_memory                 runs both children below
//   reader_out_of_memory child threaded  floods a threaded socket under the limit
//   reader_out_of_memory child polled    floods a polled socket under the limit
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"
#include "support/stream_pattern.h"
#include "support/timing.h"

namespace {

using testhost::LibraryHost;
using testhost::PlainSocket;
using testhost::StreamPattern;

// Less room than the socket's queue may hold (8 MiB), so that the queue runs
// out of memory on its way to that limit whatever its storage looks like.
const unsigned long long ROOM = 4ull << 20;
const std::size_t FLOOD = 1024ull << 20;
const std::size_t BLOCK = 64u << 10;
const int QUIET_MS = 1000;  // the stream has ended once nothing came for this long
const unsigned long long QUEUE_LIMIT = 8ull << 20;

enum Failure {
  NOT_LOADED = 3,
  NO_LIMIT,
  NOT_CONNECTED,
  GAP,
  NO_OUT_OF_MEMORY,
  NOTHING_QUEUED,
  VANISHED,
  WENT_ON,
  AFTER_THE_END,
  NOT_DESTROYED
};

unsigned long long addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// The most a system can hold of a stream between the two sockets: the
// receiver's and the sender's buffers at their largest.
unsigned long long systemBufferBytes() {
  unsigned long long most = 0;
  for (const char* name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    unsigned long long low = 0, initial = 0, high = 0;
    std::ifstream sizes(name);
    if (!(sizes >> low >> initial >> high)) return 0;
    most += high;
  }
  return most;
}

// The bytes queued, found with peeks alone, which take nothing.
unsigned long long queuedBytes(LibraryHost& host, double socket) {
  unsigned long long low = 0, high = 1;
  while (host.x.socPeek(socket, testhost::VT_STRING, static_cast<double>(high)) == 1) high *= 2;
  while (high - low > 1) {
    unsigned long long middle = (low + high) / 2;
    (host.x.socPeek(socket, testhost::VT_STRING, static_cast<double>(middle)) == 1 ? low : high) = middle;
  }
  return low;
}

// Only the soft limit, so that the verdict can lift it again.
bool limitAddressSpace(rlimit& before) {
  if (getrlimit(RLIMIT_AS, &before) != 0) return false;
  unsigned long long inUse = addressSpaceInUse();
  if (inUse == 0) return false;
  rlimit limit = before;
  limit.rlim_cur = inUse + ROOM;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

int child(bool threaded) {
  const char* kind = threaded ? "threaded" : "polled";
  // Every allocation of the library then counts against the limit: one
  // arena for all threads (a thread's own arena reserves 64 MiB up front,
  // which the limit would not see), and big blocks always mapped.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  LibraryHost host;
  if (!host.loaded()) return NOT_LOADED;
  PlainSocket listener = PlainSocket::listenTcp();
  double socket =
      host.x.socCreate(threaded ? testhost::SF_THREADED : 0, listener.port(), testhost::text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  if (socket <= 0 || !peer.valid()) return NOT_CONNECTED;

  std::atomic<bool> go{false}, flooding{true};
  std::size_t accepted = 0;  // bytes the system took from the peer
  std::string block(BLOCK, '\0');
  rlimit before{};
  bool limited = false;
  {
    // Ends when the socket stops taking bytes: sendAll gives up after a stall.
    testhost::Background flood([&] {
      StreamPattern pattern;
      while (!go) testhost::sleepMilliseconds(1);
      for (; accepted < FLOOD; accepted += BLOCK) {
        pattern.fill(&block[0], BLOCK);
        if (!peer.sendAll(block)) break;
      }
      flooding = false;
    });
    // Both threads have their stacks by now: what is left is for the queue.
    limited = limitAddressSpace(before);
    go = true;
    // A polled socket fills only when the host calls; it peeks and takes nothing.
    while (limited && !threaded && flooding) host.x.socPeek(socket, testhost::VT_STRING, 1);
  }
  if (!limited) return NO_LIMIT;
  // The peer gave up with bytes still to send: a queue that stopped short of
  // its limit could take no more memory.
  const unsigned long long queued = queuedBytes(host, socket);

  // Everything queued, then nothing more: the stream has ended.
  StreamPattern pattern;
  auto quietSince = testhost::Clock::now();
  while (testhost::msSince(quietSince) < QUIET_MS && pattern.fault()[0] == '\0') {
    // A chunk at a time, and the tail of the queue in smaller reads.
    const char* bytes = "";
    for (int count = 1024; count >= 1 && bytes[0] == '\0'; count /= 2)
      bytes = host.x.socReceiveString(socket, 0, count);
    if (bytes[0] == '\0') {
      testhost::sleepMilliseconds(5);
      continue;
    }
    quietSince = testhost::Clock::now();
    pattern.take(bytes, std::strlen(bytes));
  }
  setrlimit(RLIMIT_AS, &before);

  const unsigned long long received = pattern.offset();
  if (pattern.fault()[0] != '\0') {
    std::fprintf(stderr, "%s: a gap in the stream %s\n", kind, pattern.fault());
    return GAP;
  }
  if (queued >= QUEUE_LIMIT / 2) {
    std::fprintf(stderr, "%s: the queue reached %llu bytes; it never ran out of memory\n", kind, queued);
    return NO_OUT_OF_MEMORY;
  }
  // Every byte the system took arrived: the stream went on after it ended.
  if (received >= accepted) {
    std::fprintf(stderr,
                 "%s: memory ran out at %llu bytes queued, yet the stream went on: all %llu bytes sent "
                 "arrived\n",
                 kind, queued, received);
    return WENT_ON;
  }
  // The system took them, so the library had them: more missing than its
  // buffers can hold were taken in and dropped.
  const unsigned long long buffers = systemBufferBytes();
  if (buffers != 0 && accepted - received > 2 * buffers) {
    std::fprintf(stderr, "%s: %llu bytes sent, %llu arrived: more vanished than the system can hold (%llu)\n",
                 kind, static_cast<unsigned long long>(accepted), received, buffers);
    return VANISHED;
  }
  if (received == 0) {
    std::fprintf(stderr, "%s: nothing was queued before memory ran out\n", kind);
    return NOTHING_QUEUED;
  }
  std::printf(
      "reader out of memory, %s: memory ran out at %llu bytes queued; the stream ended after %llu bytes "
      "in order (%llu sent), the process lives on\n",
      kind, queued, received, static_cast<unsigned long long>(accepted));
  // Nor does anything come after the end, now that memory would be there.
  testhost::sleepMilliseconds(100);
  if (host.x.socPeek(socket, testhost::VT_STRING, 1) != 0) return AFTER_THE_END;
  return host.x.socDestroy(socket) == 1 ? 0 : NOT_DESTROYED;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "child") == 0) return child(std::strcmp(argv[2], "threaded") == 0);
  if (!testhost::sandboxedOrSaysWhy(argv[0])) return 1;
  int failed = 0;
  for (const char* kind : {"threaded", "polled"}) {
    testhost::ChildProcess process;
    if (!process.startSelf({"child", kind})) return 2;
    int code = process.wait(60000);
    if (code != 0) std::fprintf(stderr, "the %s child ended with %d\n", kind, code);
    failed += code != 0;
  }
  return failed == 0 ? 0 : 1;
}
