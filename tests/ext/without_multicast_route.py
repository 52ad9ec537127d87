#!/usr/bin/env python3
"""Runs a test program with the sandbox's multicast routes (IPv4 and IPv6)
taken away, then puts them back, whatever the program did.

Usage: without_multicast_route.py PROGRAM [ARGS...]
(PROGRAM may be the emulator, with the Windows program among ARGS.)

The route is changed only inside a named network namespace whose links are
loopback and the sandbox's veth pair alone, the sandbox the tests run in; anywhere else the test is
skipped (77). Under Wine the sockets live in the Wine server, which runs in
that same namespace, so the program sees the route gone as a native one does.
Other tests must not run meanwhile: ctest runs this one alone (RUN_SERIAL).
"""
import os
import subprocess
import sys

SKIPPED = 77
SANDBOX_LINKS = {"lo", "ll0", "ll1"}  # loopback and the veth pair for link-local addresses
GROUPS = "224.0.0.0/4"


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True)


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIPPED)


def sandboxed():
    named = ip("netns", "identify", str(os.getpid()))
    links = ip("-o", "link", "show")
    if named.returncode != 0 or not named.stdout.strip() or links.returncode != 0:
        return False
    names = [line.split(":")[1].strip().split("@")[0] for line in links.stdout.splitlines() if line.strip()]
    return "lo" in names and set(names) <= SANDBOX_LINKS


def multicast_route():
    """The route as `ip route add` takes it again, or None."""
    shown = ip("-4", "route", "show", "exact", GROUPS)
    line = shown.stdout.strip()
    return line.split() if shown.returncode == 0 and line else None


def ipv6_multicast_routes():
    """The IPv6 group routes (the system makes one per link that is up), as
    `ip -6 route append ... table local` takes each again."""
    shown = ip("-6", "route", "show", "table", "local", "type", "multicast")
    return [line.split() for line in shown.stdout.splitlines() if line.strip()] if shown.returncode == 0 else []


def main():
    if not sandboxed():
        skip("not inside a network namespace with loopback alone")
    route = multicast_route()
    if route is None:
        skip(f"the namespace has no route for {GROUPS} to take away")
    removed = ip("route", "del", *route)
    if removed.returncode != 0:
        skip(f"cannot take the route away: {removed.stderr.strip()}")
    routes6 = ipv6_multicast_routes()
    for route6 in routes6:
        ip("-6", "route", "del", *route6, "table", "local")
    try:
        environment = dict(os.environ, SCRIPTSOCK_NO_MULTICAST_ROUTE="1")
        code = subprocess.run(sys.argv[1:], env=environment).returncode
    finally:
        restored = ip("route", "add", *route)
        # Appended: an IPv6 group route of the same metric on another link is "File exists" to add.
        restored6 = [ip("-6", "route", "append", *route6, "table", "local") for route6 in routes6]
    restorations = [(route, restored)] + list(zip(routes6, restored6))
    for shown, result in restorations:
        if result.returncode != 0:
            print(f"could not put the route back ({' '.join(shown)}): {result.stderr.strip()}")
            return 1
    return code


if __name__ == "__main__":
    sys.exit(main())
