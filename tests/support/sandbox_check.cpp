// The setup of ctest's network_sandbox fixture, which every suite that makes
// sockets, resolves names or drives a peer requires: outside the sandbox it
// fails, and ctest runs none of them.
#include "support/network_sandbox.h"

int main(int, char** argv) { return testhost::sandboxedOrSaysWhy(argv[0]) ? 0 : 1; }
