#!/usr/bin/env python3
"""Runs a test program beside a TCP listener on the sandbox's link-local
address fe80::b, scoped to its interface ll1, then stops the listener.

Usage: link_local_peer.py PROGRAM [ARGS...]
(PROGRAM may be the emulator, with the Windows program among ARGS.)

The program learns the listener's port and the interface's index as Linux
numbers it from SCRIPTSOCK_LINK_LOCAL_PORT and SCRIPTSOCK_LINK_LOCAL_INDEX.
Each line a client sends comes back as "LINE from ADDRESS%INDEX", the
client's address as this side sees it, so a test sees both directions and
the interface the connection came over. The peer is Python, not the program's
own sockets, so that under Wine the scope's number is Linux's own. Outside
the sandbox the test is skipped (77).
"""
import os
import socket
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

SKIPPED = 77
ADDRESS, INTERFACE = "fe80::b", "ll1"


def answer(connection):
    with connection, connection.makefile("rb") as lines:
        host, _, _, scope = connection.getpeername()
        for line in lines:
            reply = line.rstrip(b"\n") + f" from {host}%{scope}\n".encode()
            connection.sendall(reply)


def serve(listener):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return  # the listener was closed
        threading.Thread(target=answer, args=(connection,), daemon=True).start()


def main():
    if not in_sandbox():
        print("skipped: not inside the network sandbox (scripts/sandbox.sh)")
        return SKIPPED
    try:
        index = socket.if_nametoindex(INTERFACE)
    except OSError:
        print(f"skipped: the sandbox has no {INTERFACE} for link-local addresses")
        return SKIPPED
    listener = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener.bind((ADDRESS, 0, 0, index))
    listener.listen(16)
    threading.Thread(target=serve, args=(listener,), daemon=True).start()
    environment = dict(os.environ, SCRIPTSOCK_LINK_LOCAL_PORT=str(listener.getsockname()[1]),
                       SCRIPTSOCK_LINK_LOCAL_INDEX=str(index))
    try:
        return subprocess.run(sys.argv[1:], env=environment).returncode
    finally:
        listener.close()


if __name__ == "__main__":
    sys.exit(main())
