// A reader thread that runs out of memory while a peer floods its socket must
// not take the host's process with it: the stream ends with what it queued,
// and the host goes on reading. The limit is the process's address space, so
// this runs on POSIX builds without a sanitizer (their shadow memory needs
// more than any sane limit).
//
//   reader_out_of_memory         runs itself as "reader_out_of_memory child"
//   reader_out_of_memory child   floods a threaded socket under the limit
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/background.h"
#include "support/child_process.h"
#include "support/flags.h"
#include "support/library_host.h"
#include "support/peer.h"

namespace {

using testhost::LibraryHost;
using testhost::PlainSocket;

// Room for the threads and the first queue sizes, not for a queue of a few
// hundred MiB, whose growth needs the old and the new storage at once.
const unsigned long long HEADROOM = 256ull << 20;
const std::size_t FLOOD = 1024ull << 20;

unsigned long long addressSpaceInUse() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

bool limitAddressSpace() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = addressSpaceInUse() + HEADROOM;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

int child() {
  LibraryHost host;
  if (!host.loaded()) return 3;
  PlainSocket listener = PlainSocket::listenTcp();
  std::string block(1 << 20, 'a');
  if (!limitAddressSpace()) return 4;
  double socket = host.x.socCreate(testhost::SF_THREADED, listener.port(), testhost::text("127.0.0.1"));
  PlainSocket peer = listener.accept();
  if (socket <= 0 || !peer.valid()) return 5;
  {
    // Ends when the reader stops taking bytes: sendAll gives up after a stall.
    testhost::Background flood([&] {
      for (std::size_t sent = 0; sent < FLOOD && peer.sendAll(block); sent += block.size()) {
      }
    });
  }
  if (host.x.socPeek(socket, testhost::VT_STRING, 1 << 20) != 1) return 6;
  if (std::strcmp(host.x.socReceiveString(socket, 0, 1024), std::string(1024, 'a').c_str()) != 0) return 7;
  std::puts("reader out of memory: the stream ended, the process lives on");
  return host.x.socDestroy(socket) == 1 ? 0 : 8;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "child") == 0) return child();
  testhost::ChildProcess process;
  if (!process.startSelf({"child"})) return 2;
  int code = process.wait(60000);
  if (code != 0) std::fprintf(stderr, "the child ended with %d\n", code);
  return code == 0 ? 0 : 1;
}
