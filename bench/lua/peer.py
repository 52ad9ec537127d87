#!/usr/bin/env python3
"""The far end for the Lua comparisons: the same peer serves the library's
run and LuaSocket's, so the two differ only in the script's side.

    peer.py send KIND COUNT CONNECTIONS   listens; to each connection sends
                                          COUNT units of KIND, then closes
    peer.py echo SIZE CONNECTIONS         listens; answers each SIZE-byte request
    peer.py udp PORT COUNT SIZE [PROCESSES]
                                          sends COUNT datagrams to PORT
    peer.py connect PORT COUNT PROCESSES  makes COUNT connections to PORT, each
                                          held until the server closes it
    peer.py fanout PORT READERS LINES SIZE
                                          connects READERS readers and one client
                                          that never reads to a relay server at
                                          PORT, then a source that sends LINES
                                          lines of SIZE bytes; prints the seconds
                                          until every reader had every line

    peer.py --ipv6 ROLE ...               the same over ::1 instead of 127.0.0.1

A listening peer prints "port N" once it listens; every role prints "done"
and what it did at the end. Loopback only, and only inside the sandbox."""
import os
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

LOOPBACK, FAMILY = "127.0.0.1", socket.AF_INET  # ::1 and AF_INET6 with --ipv6


def payload(kind, count):
    if kind == "bytes":  # letters, so no NUL ends a piece of text early
        block = bytes(ord("a") + i % 26 for i in range(1 << 20))
        return block * (count >> 20) + block[:count & ((1 << 20) - 1)]
    if kind == "lines":  # short lines, none empty: an empty token reads as "not found"
        return b"".join(b"line %07d\n" % i for i in range(count))
    if kind == "random":  # any byte, NULs among them: binary data
        return os.urandom(count)
    if kind == "ints":  # 1..COUNT: a zero would read as "nothing queued"
        return struct.pack("<%di" % count, *range(1, count + 1))
    raise SystemExit("unknown kind " + kind)


def listen():
    server = socket.socket(FAMILY, socket.SOCK_STREAM)
    server.bind((LOOPBACK, 0))
    server.listen(4)
    print("port", server.getsockname()[1], flush=True)
    return server


def send(kind, count, connections):
    data = payload(kind, int(count))
    server = listen()
    for _ in range(int(connections)):
        connection, _ = server.accept()
        try:
            connection.sendall(data)
        except OSError:
            pass  # the reader gave up; the next run starts afresh
        connection.close()
    print("done", len(data), flush=True)


def echo(size, connections):
    size = int(size)
    server = listen()
    answered = 0
    for _ in range(int(connections)):
        connection, _ = server.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pending = b""
        while True:
            got = connection.recv(4096)
            if not got:
                break
            pending += got
            whole = len(pending) - len(pending) % size
            if whole:
                connection.sendall(pending[:whole])
                answered += whole // size
                pending = pending[whole:]
        connection.close()
    print("done", answered, flush=True)


def udp(port, count, size, processes="1"):
    datagram = b"u" * int(size)
    target = (LOOPBACK, int(port))

    def send_some(share):
        sender = socket.socket(FAMILY, socket.SOCK_DGRAM)
        return units_done(share, lambda: sender.sendto(datagram, target))

    print("done", in_processes(int(count), int(processes), send_some), flush=True)


def connect(port, count, processes):
    def connect_once():
        client = socket.create_connection((LOOPBACK, int(port)), timeout=30)
        while client.recv(64):
            pass
        client.close()

    print("done", in_processes(int(count), int(processes), lambda share: units_done(share, connect_once)),
          flush=True)


def fanout(port, readers, lines, size):
    """Every reader must get every line: the figure is the source's lines
    times the readers, over the seconds from the source's first byte to the
    last reader's last line. The silent client only takes its welcome."""
    target, readers, lines, size = (LOOPBACK, int(port)), int(readers), int(lines), int(size)
    welcome = b"welcome\n"

    def joined():
        client = socket.create_connection(target, timeout=30)
        got = b""
        while len(got) < len(welcome):
            piece = client.recv(len(welcome) - len(got))
            if not piece:
                raise SystemExit("fanout: the server closed a client before its welcome")
            got += piece
        return client

    clients = [joined() for _ in range(readers)]
    silent = joined()
    text = b"".join(b"%0*d\n" % (size - 1, i) for i in range(lines))
    source = socket.create_connection(target, timeout=30)
    started = time.monotonic()
    threading.Thread(target=source.sendall, args=(text,), daemon=True).start()
    selector = selectors.DefaultSelector()
    for client in clients:
        client.setblocking(False)
        selector.register(client, selectors.EVENT_READ, [0])
    waiting, wrong, finished = readers, False, None
    while waiting and not wrong and time.monotonic() - started < 120:
        for key, _ in selector.select(timeout=1):
            piece = key.fileobj.recv(1 << 20)
            counted = key.data
            counted[0] += len(piece)
            if piece and counted[0] < len(text):
                continue
            selector.unregister(key.fileobj)
            waiting -= 1
            wrong = wrong or counted[0] != len(text)  # closed early, or got more than was sent
    if waiting == 0 and not wrong:
        finished = time.monotonic() - started
    for client in clients + [silent, source]:
        client.close()
    print("done", "%.6f" % finished if finished else "-1", flush=True)


def units_done(count, unit):
    """Runs UNIT COUNT times; how many times it ran without an OSError."""
    done = 0
    for _ in range(count):
        try:
            unit()
            done += 1
        except OSError:
            pass
    return done


def in_processes(count, processes, work):
    """Splits COUNT units of work over PROCESSES children, not threads: one
    interpreter's lock would hold the peer below what the script side takes.
    The units all done, or 0 when any child fell short."""
    children = []
    for child in range(processes):
        share = count // processes + (1 if child < count % processes else 0)
        pid = os.fork()
        if pid == 0:
            os._exit(0 if work(share) == share else 1)
        children.append(pid)
    failed = sum(1 for pid in children if os.waitpid(pid, 0)[1] != 0)
    return 0 if failed else count


def main():
    if not in_sandbox():
        raise SystemExit("peer.py: runs only inside the sandbox's network namespace (scripts/sandbox.sh)")
    global LOOPBACK, FAMILY
    arguments = sys.argv[1:]
    if arguments[:1] == ["--ipv6"]:
        LOOPBACK, FAMILY = "::1", socket.AF_INET6
        arguments = arguments[1:]
    roles = {"send": send, "echo": echo, "udp": udp, "connect": connect, "fanout": fanout}
    if not arguments or arguments[0] not in roles:
        raise SystemExit(__doc__)
    roles[arguments[0]](*arguments[1:])


if __name__ == "__main__":
    main()
