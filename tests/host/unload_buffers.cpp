// Loads the library, fills buffers, unloads it, several times over. Run under
// valgrind or LeakSanitizer: unloading must release every byte.
#include <cstdio>

#include "support/library_host.h"

int main() {
  for (int round = 0; round < 3; ++round) {
    testhost::LibraryHost host;
    if (!host.loaded()) {
      std::fprintf(stderr, "cannot load %s\n", testhost::defaultLibraryPath().c_str());
      return 1;
    }
    for (int i = 0; i < 100; ++i) {
      double b = host.x.bufferCreate();
      for (int j = 0; j < 50; ++j) host.x.bufferAdd(b, 5, j, nullptr);
    }
    if (host.x.bufferCreate() != 100) return 1;
  }
  std::puts("unloaded with buffers held: ok");
  return 0;
}
