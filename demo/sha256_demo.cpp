// A first look at the library: load it as a scripting host would and print
// the SHA-256 of each argument through the exported function.
#include <cstdio>

#include "support/library_host.h"

int main(int argc, char** argv) {
  testhost::LibraryHost host;
  if (!host.loaded() || !host.x.sha256) {
    std::fprintf(stderr, "cannot load %s\n", testhost::defaultLibraryPath().c_str());
    return 1;
  }
  for (int i = 1; i < argc; ++i) std::printf("sha256(\"%s\") = %s\n", argv[i], host.x.sha256(argv[i]));
  return 0;
}
