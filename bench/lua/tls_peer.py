#!/usr/bin/env python3
"""The TLS far end for the Lua comparisons: the same server for the library's
run and LuaSec's. Its certificate authority is made at start in a temporary
directory (P-256 keys, so that the server's signatures cost little beside the
client's checks) and removed at the end.

    tls_peer.py send COUNT CONNECTIONS       to each connection sends COUNT
                                             bytes of letters, then closes
    tls_peer.py serve CONNECTIONS PROCESSES  to each connection: the handshake,
                                             one request line read, one
                                             response line sent, close

It prints "port N ca PATH" once it listens (PATH: the authority's PEM, trusted
by the clients) and "done N" at the end. Loopback only, and only inside the
sandbox."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

LOOPBACK = "127.0.0.1"
RESPONSE = b"HTTP/1.0 200 OK\r\n"


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_authority(directory):
    """A CA and a leaf for localhost and 127.0.0.1 signed by it."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, request, leaf = (os.path.join(directory, name) for name in ("leaf.key", "leaf.csr", "leaf.pem"))
    extensions = os.path.join(directory, "leaf.ext")
    with open(extensions, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=bench CA")
    openssl("req", "-new", *curve, "-keyout", key, "-out", request, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
            "-extfile", extensions, "-out", leaf)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(leaf, key)
    return context, ca


def letters(count):
    block = bytes(ord("a") + i % 26 for i in range(1 << 20))
    return block * (count >> 20) + block[:count & ((1 << 20) - 1)]


def send(context, server, count, connections):
    data = letters(int(count))
    done = 0
    for _ in range(int(connections)):
        connection, _ = server.accept()
        try:
            with context.wrap_socket(connection, server_side=True) as secure:
                view = memoryview(data)
                for at in range(0, len(view), 1 << 20):
                    secure.sendall(view[at:at + (1 << 20)])
                done += 1
        except OSError:
            pass
    return done


def serve_one(context, connection):
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    with context.wrap_socket(connection, server_side=True) as secure:
        request = b""
        while not request.endswith(b"\n"):
            piece = secure.recv(256)
            if not piece:
                return False
            request += piece
        secure.sendall(RESPONSE)
        try:
            secure.unwrap()  # close_notify, as a server ends a response
        except (OSError, ssl.SSLError):
            pass
    return True


def serve(context, server, connections, processes):
    """CONNECTIONS handshakes over PROCESSES children that share the listener,
    so that the server is never the side that sets the pace."""
    connections, processes = int(connections), int(processes)
    children = []
    for child in range(processes):
        share = connections // processes + (1 if child < connections % processes else 0)
        pid = os.fork()
        if pid == 0:
            done = 0
            for _ in range(share):
                connection, _ = server.accept()
                try:
                    done += serve_one(context, connection)
                except OSError:
                    pass
            os._exit(0 if done == share else 1)
        children.append(pid)
    failed = sum(1 for pid in children if os.waitpid(pid, 0)[1] != 0)
    return 0 if failed else connections


def main():
    if not in_sandbox():
        raise SystemExit("tls_peer.py: runs only inside the sandbox's network namespace (scripts/sandbox.sh)")
    roles = {"send": send, "serve": serve}
    if len(sys.argv) < 2 or sys.argv[1] not in roles:
        raise SystemExit(__doc__)
    directory = tempfile.mkdtemp(prefix="scriptsock-tls-bench-")
    try:
        context, ca = make_authority(directory)
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind((LOOPBACK, 0))
        server.listen(64)
        server.settimeout(300)  # a client that never comes ends the peer
        print("port", server.getsockname()[1], "ca", ca, flush=True)
        print("done", roles[sys.argv[1]](context, server, *sys.argv[2:]), flush=True)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
