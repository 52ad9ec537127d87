// Whether this process runs inside the network sandbox: the one check of
// every test program and of the fuzz harnesses that make sockets.
#pragma once

namespace testhost {

// True inside a network namespace that has loopback and the sandbox's own
// veth pair alone, and no IPv4 or IPv6 route off the machine
// (scripts/sandbox.sh makes one). Tests make sockets, resolve
// names and parse addresses of every kind only there.
bool networkIsSandboxed();

// networkIsSandboxed for a program's main: outside, it says on stderr that
// `program` runs nothing there, and how to run it.
bool sandboxedOrSaysWhy(const char* program);

}  // namespace testhost
