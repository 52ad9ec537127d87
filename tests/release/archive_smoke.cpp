// Loads a library from an unpacked release archive, as a host would, and
// checks that it works: its version, a digest, a buffer, and a datagram it
// sends to itself on loopback. Usage: archive_smoke LIBRARY VERSION
#include <cstdio>
#include <cstring>
#include <string>

#include "support/library_host.h"
#include "support/peer.h"

namespace {

using VersionOf0 = const char*(HOST_CALL*)();
using testhost::text;

int failures = 0;

// Prints the outcome and carries on after a failure, so one run shows the result of later checks
// too; main turns the count into the exit code.
void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

// The steps build on one another: the buffer filled first is the payload of the datagram, and the
// socket that sends it is also the one that receives it.
void exercise(testhost::LibraryHost& host, const char* version) {
  testhost::Exports& x = host.x;
  auto scriptsockVersion = reinterpret_cast<VersionOf0>(host.find("scriptsockVersion"));
  check(scriptsockVersion != nullptr && std::strcmp(scriptsockVersion(), version) == 0, "version");
  check(std::strcmp(x.sha256(text("abc")),
                    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") == 0,
        "sha256");
  // Type 3 is an int and type 0 a string, so the buffer holds -2 followed by "hi" and a newline.
  // The read-back below depends on this order.
  double buffer = x.bufferCreate();
  check(
      buffer == 0 && x.bufferAdd(buffer, 3, -2, nullptr) == 1 && x.bufferAdd(buffer, 0, 3, text("hi\n")) == 1,
      "buffer");

  double port = testhost::freePort();
  double udp = x.socCreate(2, port, text(""));
  check(udp == 1, "UDP socket");
  check(x.socSendBuffer(udp, buffer, port, text("127.0.0.1")) == 1, "send");
  bool arrived = false;
  // Polls every 10 ms, at most 1000 times, so a datagram that never arrives costs about ten
  // seconds and not a hang.
  for (int waited = 0; waited < 10000 && !arrived; waited += 10) {
    arrived = x.socPeek(udp, 0, 7) == 1;
    if (!arrived) testhost::sleepMilliseconds(10);
  }
  check(arrived, "datagram arrives");
  // The int must be read before the token, as it was added first; the token ends at the newline,
  // which is not part of the result.
  check(x.socReceiveReal(udp, 3) == -2 && std::strcmp(x.socReceiveToken(udp, text("\n")), "hi") == 0,
        "datagram read back");
  check(std::strcmp(x.socIpAddress(udp), "127.0.0.1") == 0, "sender address");
  check(x.socDestroy(udp) == 1 && x.bufferDestroy(buffer) == 1, "destroyed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: archive_smoke LIBRARY VERSION\n");
    return 2;
  }
  // Exit code 2 means the smoke did not run, for bad usage or an unsuitable environment; 1 means
  // that the library failed to load or a check failed.
  if (!testhost::sandboxedOrSaysWhy("archive_smoke")) return 2;
  testhost::LibraryHost host(argv[1]);
  if (!host.loaded()) {
    std::fprintf(stderr, "archive_smoke: cannot load %s\n", argv[1]);
    return 1;
  }
  exercise(host, argv[2]);
  std::printf("%s\n", failures == 0 ? "archive smoke passed" : "archive smoke FAILED");
  return failures == 0 ? 0 : 1;
}
