#!/usr/bin/env python3
"""Runs every example with the Lua host and checks exit codes and key lines.

Usage: run_examples.py HOST LIBRARY

Ports are picked here, free on 127.0.0.1 for both TCP and UDP. The multicast
example runs only when this process is inside a private network namespace
(loopback as the only interface, carrying 127.0.0.2 as well); elsewhere only
its refusal to run is checked.
"""
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

HOST, LIBRARY = (os.path.abspath(p) for p in sys.argv[1:3])
HERE = os.path.dirname(os.path.abspath(__file__))
# The sandbox check: in scripts/ of the source tree, beside this file once
# installed. No bytecode cache is left in either.
sys.dont_write_bytecode = True
sys.path.insert(1, os.path.join(HERE, os.pardir, "scripts"))
from network_sandbox import in_sandbox  # noqa: E402
TIMEOUT = 20  # seconds for one script; the scripts give up after 10
SKIPPED = 77

_taken = set()


def free_port():
    """A port nobody on 127.0.0.1 uses for TCP or UDP, not handed out before."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            if port in _taken:
                continue
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind(("127.0.0.1", port))
            except OSError:
                continue
        _taken.add(port)
        return port


def command(script, *args):
    return [HOST, "--lib", LIBRARY, os.path.join(HERE, script)] + [str(a) for a in args]


def environment(sandbox):
    env = dict(os.environ)
    env.pop("SCRIPTSOCK_SANDBOX", None)
    if sandbox:
        env["SCRIPTSOCK_SANDBOX"] = "1"
    return env


class Run:
    """One finished script: exit code and output, or a timeout."""

    def __init__(self, process, timeout=TIMEOUT):
        try:
            self.stdout, self.stderr = process.communicate(timeout=timeout)
            self.code = process.returncode
        except subprocess.TimeoutExpired:
            process.kill()
            self.stdout, self.stderr = process.communicate()
            self.code = None


class Server:
    """A script in the background whose output is collected as it comes, so
    that a client starts only once the server says it listens."""

    def __init__(self, *args):
        self.process = start(*args)
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        self.errors = []
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=lambda: self.errors.extend(self.process.stderr), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def wait_for(self, pattern, timeout=TIMEOUT):
        """Whether a line matching pattern came before the output ended."""
        with self.changed:
            self.changed.wait_for(
                lambda: self.ended or any(re.search(pattern, line) for line in self.lines), timeout)
            return any(re.search(pattern, line) for line in self.lines)

    def finish(self):
        run = Run.__new__(Run)
        try:
            run.code = self.process.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            run.code = None
        for reader in self.readers:
            reader.join(TIMEOUT)
        run.stdout, run.stderr = "".join(self.lines), "".join(self.errors)
        return run


def start(script, *args, sandbox=False):
    return subprocess.Popen(command(script, *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=environment(sandbox))


failures = []


def check(name, run, code, lines):
    """The exit code, and each regex matching a whole stdout line, in order."""
    problems = []
    if run.code is None:
        problems.append("timed out")
    elif run.code != code:
        problems.append(f"exit code {run.code}, expected {code}")
    out = run.stdout.splitlines()
    at = 0
    for pattern in lines:
        while at < len(out) and not re.fullmatch(pattern, out[at]):
            at += 1
        if at == len(out):
            problems.append(f"no line matching {pattern!r} (in order)")
            break
        at += 1
    if problems:
        failures.append(name)
        print(f"FAIL {name}: " + "; ".join(problems))
        print("  stdout:\n    " + "\n    ".join(out))
        print("  stderr:\n    " + "\n    ".join(run.stderr.splitlines()))
    else:
        print(f"ok   {name}")


def server_and_client(name, server_args, client_args, server_lines, client_lines):
    server = Server(*server_args)
    if not server.wait_for(r"listening on port"):
        failures.append(name)
        print(f"FAIL {name}: the server did not start listening")
    client = Run(start(*client_args))
    check(name + " (server)", server.finish(), 0, server_lines)
    check(name + " (client)", client, 0, client_lines)


def dribbling_line_server(listener, result):
    """A plain-socket server that answers HELLO in awkward pieces: lines split
    across sends and several lines in one."""
    with listener:
        listener.settimeout(TIMEOUT)
        connection, _ = listener.accept()
        with connection:
            connection.settimeout(TIMEOUT)
            received = b""
            while b"\n" not in received:
                chunk = connection.recv(100)
                if not chunk:
                    break
                received += chunk
            result["request"] = received
            for piece in [b"WEL", b"COME 127.0.0.1\nIT", b"EM one\nITEM two\nIT", b"EM three", b"\nBYE\n"]:
                connection.sendall(piece)
                time.sleep(0.05)
            result["after"] = connection.recv(100)  # the client closes first


def plain_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    return listener, listener.getsockname()[1]


def cpu_seconds(pid):
    """User and system time of a process so far, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_chat():
    """Three talkers, one client that never reads and one that holds half a
    line: the talkers hear every line of the others once and in order, the
    silent client is let go once its send queue is full, and the server
    sleeps while only the half line is there."""
    port, talkers, lines_each = free_port(), 3, 3000
    line_size = 1000  # each talker's lines, relayed to the silent one, pass what its buffers hold
    count = talkers + 2
    server = Server("chat_server.lua", port, count)
    if not server.wait_for(r"listening on port"):
        failures.append("chat")
        print("FAIL chat: the server did not start listening")
        return
    clients = [socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) for _ in range(count)]
    silent, holder = clients[talkers], clients[talkers + 1]
    server.wait_for(rf"chat: client{count} joined")
    problems = []

    def said(i, k):
        return f"line {k} of speaker {i} ".ljust(line_size - 1, "x")

    def talk(i):  # in bursts a reader keeps up with, as people type
        for first in range(0, lines_each, 100):
            clients[i].sendall("".join(said(i, k) + "\n" for k in range(first, first + 100)).encode())
            time.sleep(0.005)

    def hear(i, heard, expected_lines):
        received = b""
        while received.count(b"\n") < expected_lines:
            try:
                chunk = clients[i].recv(1 << 16)
            except OSError:
                break
            if not chunk:
                break
            received += chunk
        heard[i] = received.decode().splitlines()

    def drain(client):  # the holder reads what comes: only its own line is held
        try:
            while client.recv(1 << 16):
                pass
        except OSError:
            pass

    threading.Thread(target=drain, args=(holder,), daemon=True).start()
    heard = {}
    speakers = [threading.Thread(target=talk, args=(i,)) for i in range(talkers)]
    listeners = [threading.Thread(target=hear, args=(i, heard, (talkers - 1) * lines_each)) for i in range(talkers)]
    holder.sendall(b"half a line")
    for thread in speakers + listeners:
        thread.start()
    for thread in speakers + listeners:
        thread.join(TIMEOUT)
    for i in range(talkers):
        for j in range(talkers):
            if j == i:
                continue
            theirs = [line.split(": ", 1)[1] for line in heard.get(i, []) if line.startswith(f"client{j + 1}: ")]
            if theirs != [said(j, k) for k in range(lines_each)]:
                problems.append(f"talker {i} heard {len(theirs)} of {lines_each} lines of talker {j}, "
                                "or not in order")
    if not server.wait_for(rf"chat: client{talkers + 1} left \(send queue full\)"):
        problems.append("the client that never reads was not let go")
    # Nothing arrives now but the held half line: the server must sleep.
    before = cpu_seconds(server.process.pid)
    time.sleep(2)
    spent = cpu_seconds(server.process.pid) - before
    if spent > 0.2:
        problems.append(f"the server used {spent:.2f} s of CPU in 2 s while only half a line was there")
    holder.sendall(b", now whole\n")
    for i in range(talkers):
        clients[i].settimeout(TIMEOUT)
        got = b""
        while not got.endswith(b"\n"):
            chunk = clients[i].recv(4096)
            if not chunk:
                break
            got += chunk
        if got.decode() != f"client{count}: half a line, now whole\n":
            problems.append(f"talker {i} heard {got!r} for the held line")
    for client in clients:
        try:
            client.shutdown(socket.SHUT_RDWR)  # also ends the holder's drain, blocked in recv
        except OSError:
            pass  # the server has let it go already
        client.close()
    check("chat server", server.finish(), 0,
          [rf"chat: listening on port {port}", r"chat: client1 joined from 127\.0\.0\.1",
           rf"chat: client{talkers + 1} left \(send queue full\)", r"chat: client\d left",
           rf"chat: {count} clients, \d+ lines relayed"])
    if problems:
        failures.append("chat clients")
        for problem in problems:
            print(f"FAIL chat: {problem}")


def run_udp_reply_to_sender():
    port = free_port()
    server = Server("udp_reply_to_sender.lua", port, 3)
    if not server.wait_for(r"listening on port"):
        failures.append("udp reply to sender")
        print("FAIL udp reply to sender: the server did not start")
        return
    senders = []
    for address in ("127.0.0.1", "127.0.0.2", "127.0.0.1"):
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.bind((address, 0))
        sender.settimeout(TIMEOUT)
        senders.append(sender)
    answers = []
    for i, sender in enumerate(senders):
        sender.sendto(f"hello {i}".encode(), ("127.0.0.1", port))
    for sender in senders:
        try:
            answers.append(sender.recv(1024).decode())
        except OSError as error:
            answers.append(repr(error))
        sender.close()
    check("udp reply to sender", server.finish(), 0,
          [r"replier: 'hello 0' from 127\.0\.0\.1:\d+", r"replier: 'hello 1' from 127\.0\.0\.2:\d+",
           r"replier: 'hello 2' from 127\.0\.0\.1:\d+", r"replier: answered 3 datagrams"])
    if answers != [f"echo: hello {i}" for i in range(3)]:
        failures.append("udp reply to sender (answers)")
        print(f"FAIL udp reply to sender: the senders got {answers}")


def quiet_file_server(folder):
    """A request handler serving the files of `folder`, logging nothing."""
    import http.server

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=folder, **kwargs)

        def log_message(self, *args):
            pass

    return Quiet


def run_http_fetch():
    import hashlib
    import http.server
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        body = "".join(f"line {i} of a page served to the fetch example\n" for i in range(20000)).encode()
        with open(os.path.join(folder, "page.txt"), "wb") as page:
            page.write(body)

        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), quiet_file_server(folder)) as httpd:
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            port = httpd.server_address[1]
            check("http fetch", Run(start("http_fetch.lua", "127.0.0.1", port, "/page.txt")), 0,
                  [r"fetch: HTTP/1\.0 200 OK", rf"fetch: {len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()}"])
            # Random bytes, NULs among them, kept whole in a buffer and saved byte for byte.
            binary = random.Random(23).randbytes(3 << 20)
            with open(os.path.join(folder, "data.bin"), "wb") as data:
                data.write(binary)
            saved = os.path.join(folder, "saved.bin")
            check("http fetch, binary", Run(start("http_fetch.lua", "127.0.0.1", port, "/data.bin", saved)), 0,
                  [r"fetch: HTTP/1\.0 200 OK",
                   rf"fetch: {len(binary)} bytes, sha256 {hashlib.sha256(binary).hexdigest()}",
                   r"fetch: saved to .*saved\.bin"])
            with open(saved, "rb") as kept:
                if kept.read() != binary:
                    failures.append("http fetch, binary: the saved file differs from the body")
                    print("FAIL http fetch, binary: the saved file differs from the body")
            httpd.shutdown()
    check("http fetch, nobody listening", Run(start("http_fetch.lua", "127.0.0.1", free_port(), "/")), 1,
          [r"fetch: cannot connect to 127\.0\.0\.1:\d+: connection refused"])


def make_certificates(folder):
    """A CA and a leaf for 127.0.0.1 and localhost, made now; their paths."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=folder)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-subj", "/CN=example CA",
            "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign", "-out", "ca.pem")
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-subj", "/CN=localhost",
            "-out", "leaf.csr")
    with open(os.path.join(folder, "leaf.ext"), "w") as out:
        out.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "7",
            "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem")
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "leaf.pem", "leaf.key"))


def run_https_fetch():
    import hashlib
    import http.server
    import ssl
    import tempfile
    with tempfile.TemporaryDirectory() as folder:
        ca, leaf, key = make_certificates(folder)
        body = "".join(f"line {i} of a page served over TLS\n" for i in range(20000)).encode()
        with open(os.path.join(folder, "page.txt"), "wb") as page:
            page.write(body)

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf, key)
        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), quiet_file_server(folder)) as httpd:
            httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
            threading.Thread(target=httpd.serve_forever, daemon=True).start()
            port = httpd.server_address[1]
            check("https fetch", Run(start("https_fetch.lua", "127.0.0.1", port, "/page.txt", ca)), 0,
                  [r"fetch: TLSv1\.[23] \S+", r"fetch: HTTP/1\.0 200 OK",
                   rf"fetch: {len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()}"])
            check("https fetch, a CA the system does not know", Run(start("https_fetch.lua", "127.0.0.1", port)), 1,
                  [r"fetch: TLS failed: certificate not trusted"])
            httpd.shutdown()


def main():
    sandbox = in_sandbox()

    port = free_port()
    server_and_client(
        "tcp echo",
        ["tcp_echo_server.lua", port, 3], ["tcp_echo_client.lua", port, 3],
        [rf"server: listening on port {port}", r"server: client connected from 127\.0\.0\.1",
         r"server: echoing 'line 1 of 3'", r"server: echoing 'line 3 of 3'", r"server: done after 3 lines"],
        [rf"client: connected to 127\.0\.0\.1:{port}", r"client: sent 'line 1 of 3', got back 'line 1 of 3'",
         r"client: sent 'line 3 of 3', got back 'line 3 of 3'", r"client: all 3 lines echoed"])

    check("typed messages", Run(start("typed_messages.lua", free_port())), 0,
          [r"received message 1: kind 1, 5 bytes, 'hello'", r"received message 2: kind 2, 0 bytes, ''",
           r"received message 3: kind 2, 30 bytes, 'typed values are little-endian'",
           r"received message 4: kind 2, 11 bytes, 'split later'", r"all 4 messages arrived whole"])

    check("line protocol, both ends", Run(start("line_protocol.lua", free_port())), 0,
          [r"server: got 'PING'", r"server: got 'HELLO'", r"client: got 'ERROR unknown command'",
           r"client: got 'WELCOME 127\.0\.0\.1'", r"client: got 'BYE'", r"line protocol ok"])

    check("udp request and reply", Run(start("udp_request_reply.lua", free_port(), free_port())), 0,
          [r"replier: 'SQUARE 1' from 127\.0\.0\.1", r"asker: 'IS 1' from 127\.0\.0\.1",
           r"asker: 'IS 9' from 127\.0\.0\.1", r"udp request and reply ok"])

    run_chat()
    run_udp_reply_to_sender()
    run_http_fetch()
    if sandbox:
        run_https_fetch()
    else:
        print("skip https fetch: not inside a private network namespace")

    check("sha256", Run(start("sha256.lua", "hello, world")), 0,
          [r'sha256\("abc"\) = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad',
           r'sha256\("hello, world"\) = 09ca7e4eaa6e8ae9c7d261167129184883644d07dfba7cbfbc4c8a2e08360d5b',
           r"sha256 ok"])

    check("multicast refuses outside the sandbox", Run(start("multicast_discovery.lua", free_port(), free_port())),
          SKIPPED, [r"skipped: .*SCRIPTSOCK_SANDBOX=1.*"])
    if sandbox:
        check("multicast discovery", Run(start("multicast_discovery.lua", free_port(), free_port(), sandbox=True)), 0,
              [r"member: joined 239\.255\.77\.1 on port \d+",
               r"member: heard 'ANNOUNCE service-a \d+' from 127\.0\.0\.1",
               r"announcer: got 'WELCOME service-a' from 127\.0\.0\.1", r"multicast discovery ok"])
    else:
        print("skip multicast discovery: not inside a private network namespace")

    # The client written from the docs alone, against the line_protocol
    # example's server and against a plain server that splits its lines.
    docs_client_lines = [r"WELCOME 127\.0\.0\.1", r"ITEM .*", r"BYE"]
    port = free_port()
    server_and_client(
        "docs client with the line protocol server",
        ["line_protocol.lua", port, "serve"], ["line_client_from_docs.lua", port],
        [r"server: got 'HELLO'"], docs_client_lines)

    listener, port = plain_listener()
    result = {}
    server = threading.Thread(target=dribbling_line_server, args=(listener, result), daemon=True)
    server.start()
    client = Run(start("line_client_from_docs.lua", port))
    server.join(TIMEOUT if client.code == 0 else 1)
    check("docs client with a server that splits lines", client, 0,
          [r"WELCOME 127\.0\.0\.1", r"ITEM one", r"ITEM two", r"ITEM three", r"BYE"])
    if result.get("request") != b"HELLO\n":
        failures.append("docs client request")
        print(f"FAIL docs client request: the server got {result.get('request')!r}, expected b'HELLO\\n'")

    if failures:
        print(f"{len(failures)} failed: " + ", ".join(failures))
        return 1
    print("all examples ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
