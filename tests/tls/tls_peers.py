#!/usr/bin/env python3
"""TLS peers for the tests: makes a test CA and its certificates with the
`openssl` command in a temporary folder, starts the servers below on loopback,
runs the given test program with their ports and the PEM paths in its
environment, and stops the servers when it ends.

Usage: tls_peers.py PROGRAM [ARGS...]
(PROGRAM may be the Wine runner, with the Windows program among ARGS: the
paths then reach it as Z: paths.)

Runs only inside the network sandbox that scripts/sandbox.sh makes; anywhere
else it skips (77). Environment for the program:
  SCRIPTSOCK_TLS_CA               the test CA (PEM)
  SCRIPTSOCK_TLS_SELF_SIGNED      the self-signed leaf (PEM)
  SCRIPTSOCK_TLS_INTERMEDIATE     the CA's intermediate, issuer of the chained leaves (PEM)
  SCRIPTSOCK_TLS_PORT_<PEER>      one port per peer in PEERS and S_SERVERS
The Python peers listen on 127.0.0.1 and ::1 at the same port; s_server ones
on 127.0.0.1.
"""
import ctypes
import hashlib
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

SKIPPED = 77
BULK_BYTES = 64 << 20
CHAIN_LENGTH = 100  # certificates the long-chain peer sends, its leaf included
DEEPEST_CHAIN = 10  # intermediates the library takes between a leaf and its anchor


def end_with_parent():
    """For a child: ends when this driver does, however it ends."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


# ---- certificates ----------------------------------------------------------


class Certificates:
    """A test CA and the leaves the peers serve, made in `folder`."""

    LEAF = "DNS:localhost,IP:127.0.0.1,IP:::1"

    def __init__(self, folder):
        self.folder = folder
        self.serial = 1000
        self.ca = self.authority("ca", "/CN=scriptsock test CA")
        self.key = self.rsa_key("leaf")  # every leaf shares it: only the certificates differ
        self.good = self.leaf("good", self.LEAF, self.ca)
        self.wrong_name = self.leaf("wrong_name", "DNS:wrong.test", self.ca)
        self.expired = self.leaf("expired", self.LEAF, self.ca, dates=("20200101000000Z", "20200201000000Z"))
        self.self_signed = self.path("self_signed.pem")
        self.request("-x509", "-key", self.key, "-subj", "/CN=localhost", "-days", "2",
                     "-addext", f"subjectAltName={self.LEAF}", "-out", self.self_signed)
        self.intermediate = self.authority("intermediate", "/CN=scriptsock test intermediate", self.ca)
        self.partial_chain = self.leaf("partial_chain", self.LEAF, self.intermediate)
        self.whole_chain = self.bundle("whole_chain", [self.partial_chain, self.intermediate[0]])
        self.ip_only = self.leaf("ip_only", "IP:127.0.0.1,IP:::1", self.ca)
        self.ecdsa = self.leaf("ecdsa", self.LEAF, self.ca, own_key=True)
        self.long_chain = self.chain("long_chain", CHAIN_LENGTH)
        self.deepest_chain = self.chain("deepest_chain", DEEPEST_CHAIN + 1)
        self.too_deep_chain = self.chain("too_deep_chain", DEEPEST_CHAIN + 2)

    def path(self, name):
        return os.path.join(self.folder, name)

    def openssl(self, *args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=self.folder)

    def request(self, *args):
        """`openssl req` with no extensions but the ones given: the system's
        configuration would add its own."""
        config = self.path("req.cnf")
        if not os.path.exists(config):
            with open(config, "w") as out:
                out.write("[req]\ndistinguished_name = name\n[name]\n")
        self.openssl("req", "-config", config, *args)

    def rsa_key(self, name):
        key = self.path(name + ".key")
        self.openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        return key

    def sign(self, name, subject, extensions, issuer, key, dates=None):
        """A certificate signed by issuer (pem, key), valid for two days from
        now or for `dates` (start, end); its PEM path. With no `key`, one is
        made beside it, NAME.key: an EC one, quick to make."""
        self.serial += 1
        certificate = self.path(name + ".pem")
        if key is None:
            made = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc", "-keyout", self.path(name + ".key")]
        else:
            made = ["-key", key]
        if dates is None:
            self.request("-new", *made, "-subj", subject, "-CA", issuer[0], "-CAkey", issuer[1],
                         "-set_serial", str(self.serial), "-days", "2", "-out", certificate,
                         *[arg for e in extensions for arg in ("-addext", e)])
            return certificate
        extension_file = self.path(name + ".ext")
        with open(extension_file, "w") as out:
            out.write("\n".join(extensions) + "\n")
        request = self.path(name + ".csr")
        self.request("-new", *made, "-subj", subject, "-out", request)
        self.sign_dated(request, certificate, issuer, extension_file, dates)
        return certificate

    def sign_dated(self, request, certificate, issuer, extension_file, dates):
        """`openssl ca`, the one command of openssl 3.0 that takes a start date."""
        config = self.path("ca.cnf")
        with open(config, "w") as out:
            out.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {self.path('index.txt')}\n"
                      f"new_certs_dir = {self.folder}\nserial = {self.path('serial')}\n"
                      "default_md = sha256\npolicy = any\nunique_subject = no\n"
                      "[any]\ncommonName = supplied\n")
        open(self.path("index.txt"), "w").close()
        with open(self.path("serial"), "w") as out:
            out.write(f"{self.serial:04X}\n")
        self.openssl("ca", "-batch", "-notext", "-config", config, "-cert", issuer[0], "-keyfile", issuer[1],
                     "-in", request, "-out", certificate, "-startdate", dates[0], "-enddate", dates[1],
                     "-extfile", extension_file)

    def authority(self, name, subject, issuer=None):
        key = self.rsa_key(name)
        extensions = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
        if issuer is None:
            pem = self.path(name + ".pem")
            self.request("-x509", "-key", key, "-subj", subject, "-days", "2", "-out", pem,
                         *[arg for e in extensions for arg in ("-addext", e)])
            return pem, key
        return self.sign(name, subject, extensions, issuer, key), key

    def leaf(self, name, names, issuer, dates=None, own_key=False):
        """With `own_key`, an EC key of its own (NAME.key) instead of the shared RSA one."""
        extensions = ["basicConstraints=CA:FALSE", f"subjectAltName={names}", "extendedKeyUsage=serverAuth"]
        return self.sign(name, "/CN=" + name, extensions, issuer, None if own_key else self.key, dates)

    def bundle(self, name, pems):
        """One PEM of several certificates, leaf first, as a server sends them."""
        served = self.path(name + ".pem")
        with open(served, "w") as out:
            for pem in pems:
                with open(pem) as part:
                    out.write(part.read())
        return served

    def chain(self, name, length):
        """A leaf under length - 1 intermediates from the CA, as one PEM to serve."""
        issuer = self.ca
        links = []
        for i in range(length - 1):
            link = f"{name}_link{i}"
            pem = self.sign(link, f"/CN={name} link {i}", ["basicConstraints=critical,CA:TRUE"], issuer, None)
            links.append(pem)
            issuer = (pem, self.path(link + ".key"))
        leaf = self.leaf(name + "_leaf", self.LEAF, issuer)
        return self.bundle(name, [leaf] + links[::-1])


# ---- the Python peers ------------------------------------------------------


def tls_context(certificate, key, maximum=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    if maximum is not None:
        context.maximum_version = maximum
    return context


def handshake(context, connection):
    try:
        return context.wrap_socket(connection, server_side=True)
    except (ssl.SSLError, OSError):
        connection.close()
        return None


def cut(secure):
    """Ends the TCP stream without close_notify."""
    raw = socket.socket(fileno=os.dup(secure.fileno()))
    raw.shutdown(socket.SHUT_RDWR)
    raw.close()
    secure.close()


def echo(context, connection):
    """Sends back what comes; answers close_notify with its own."""
    secure = handshake(context, connection)
    if secure is None:
        return
    try:
        while data := secure.recv(65536):
            secure.sendall(data)
        secure.unwrap()
    except (ssl.SSLError, OSError):
        pass
    secure.close()


def closing(context, connection):
    """Says "bye", then close_notify."""
    secure = handshake(context, connection)
    if secure is None:
        return
    try:
        secure.sendall(b"bye")
        secure.unwrap()
    except (ssl.SSLError, OSError):
        pass
    secure.close()


def truncating(context, connection):
    """Says "bye", then ends the stream without close_notify."""
    secure = handshake(context, connection)
    if secure is not None:
        secure.sendall(b"bye")
        cut(secure)


def bulk(context, connection):
    """BULK_BYTES of a pattern, then their SHA-256 (32 bytes), then close_notify."""
    secure = handshake(context, connection)
    if secure is None:
        return
    digest = hashlib.sha256()
    block = hashlib.sha256(b"scriptsock").digest() * 2048  # 64 KiB
    try:
        for i in range(BULK_BYTES // len(block)):
            piece = bytes([i & 0xFF]) + block[1:]
            digest.update(piece)
            secure.sendall(piece)
        secure.sendall(digest.digest())
        secure.unwrap()
    except (ssl.SSLError, OSError):
        pass
    secure.close()


def after_handshake(wire):
    """Completes a handshake, then writes `wire` under the TLS layer and waits
    for the client to give up."""

    def serve(context, connection):
        secure = handshake(context, connection)
        if secure is None:
            return
        secure.settimeout(30)
        try:
            os.write(secure.fileno(), wire)
            secure.recv(1)
        except (ssl.SSLError, OSError):
            pass
        secure.close()

    return serve


def after_client_hello(reply):
    """A plain peer that reads the ClientHello, sends `reply`, and waits for the
    client to give up (so the failure comes from the reply, not from an end)."""

    def serve(_context, connection):
        connection.settimeout(30)
        try:
            connection.recv(65536)
            if reply is None:
                return
            connection.sendall(reply)
            while connection.recv(65536):
                pass
        except OSError:
            pass
        finally:
            connection.close()

    return serve


GARBAGE = b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n" + bytes(range(256)) * 16
# A handshake record's header claiming more than a record may hold, and that much.
OVERSIZED = b"\x16\x03\x03\x48\x01" + b"\x00" * 0x4801
# After a handshake: an application record announced longer than any may be,
# and one of the right shape whose bytes no key made.
OVERSIZED_RECORD = b"\x17\x03\x03\xff\xff" + b"\x00" * 20000
GARBAGE_RECORD = b"\x17\x03\x03\x01\x00" + os.urandom(256)


def peers(made):
    """Name: (context, behaviour). The names become SCRIPTSOCK_TLS_PORT_<NAME>."""

    def serving(certificate, key=made.key, maximum=None):
        return tls_context(certificate, key, maximum)

    return {
        "GOOD": (serving(made.good), echo),
        "SELF_SIGNED": (serving(made.self_signed), echo),
        "WRONG_NAME": (serving(made.wrong_name), echo),
        "EXPIRED": (serving(made.expired), echo),
        "PARTIAL_CHAIN": (serving(made.partial_chain), echo),
        "WHOLE_CHAIN": (serving(made.whole_chain), echo),
        "LONG_CHAIN": (serving(made.long_chain), echo),
        "DEEPEST_CHAIN": (serving(made.deepest_chain), echo),
        "TOO_DEEP_CHAIN": (serving(made.too_deep_chain), echo),
        "IP_ONLY": (serving(made.ip_only), echo),
        "ECDSA_TLS12": (serving(made.ecdsa, made.path("ecdsa.key"), ssl.TLSVersion.TLSv1_2), echo),
        "CLOSING": (serving(made.good), closing),
        "TRUNCATING": (serving(made.good), truncating),
        "BULK": (serving(made.good), bulk),
        "HANGS_UP": (None, after_client_hello(None)),
        "GARBAGE": (None, after_client_hello(GARBAGE)),
        "OVERSIZED": (None, after_client_hello(OVERSIZED)),
        "OVERSIZED_RECORD": (serving(made.good), after_handshake(OVERSIZED_RECORD)),
        "GARBAGE_RECORD": (serving(made.good), after_handshake(GARBAGE_RECORD)),
    }


def serve_forever(listener, context, behaviour):
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=behaviour, args=(context, connection), daemon=True).start()


def start_python_peer(context, behaviour):
    listener = socket.create_server(("::", 0), family=socket.AF_INET6, dualstack_ipv6=True, backlog=64)
    threading.Thread(target=serve_forever, args=(listener, context, behaviour), daemon=True).start()
    return listener.getsockname()[1]


# ---- openssl s_server ------------------------------------------------------


def s_servers(made):
    """Name: options. Each serves the wrong-name leaf unless SNI asks for
    localhost, and reverses the lines it is sent."""
    return {
        "TLS12": ["-tls1_2"],
        "TLS13": ["-tls1_3"],
        # Below the library's minimum: allowed here only at security level 0.
        "TLS11": ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"],
    }


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start_s_server(made, options):
    port = free_port()
    server = subprocess.Popen(
        ["openssl", "s_server", "-quiet", "-rev", "-accept", f"127.0.0.1:{port}", "-cert", made.wrong_name,
         "-key", made.key, "-servername", "localhost", "-cert2", made.good, "-key2", made.key, *options],
        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=end_with_parent)
    return port, server


def wait_listening(port, server):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and server.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


# ---- the program -----------------------------------------------------------


def for_program(path, windows):
    return "Z:" + path.replace("/", "\\") if windows else path


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    if not in_sandbox():
        print("skipped: not inside the network sandbox")
        return SKIPPED
    program = sys.argv[1:]
    windows = any(arg.endswith((".exe", "wine-run")) for arg in program)
    servers = []
    with tempfile.TemporaryDirectory(prefix="scriptsock-tls-") as folder:
        made = Certificates(folder)
        environment = dict(os.environ, SCRIPTSOCK_TLS_CA=for_program(made.ca[0], windows),
                           SCRIPTSOCK_TLS_SELF_SIGNED=for_program(made.self_signed, windows),
                           SCRIPTSOCK_TLS_INTERMEDIATE=for_program(made.intermediate[0], windows))
        for name, (context, behaviour) in peers(made).items():
            environment[f"SCRIPTSOCK_TLS_PORT_{name}"] = str(start_python_peer(context, behaviour))
        try:
            for name, options in s_servers(made).items():
                port, server = start_s_server(made, options)
                servers.append(server)
                if not wait_listening(port, server):
                    print(f"openssl s_server {' '.join(options)} did not start")
                    return 1
                environment[f"SCRIPTSOCK_TLS_PORT_{name}"] = str(port)
            return subprocess.run(program, env=environment, preexec_fn=end_with_parent).returncode
        finally:
            for server in servers:
                server.kill()
                server.wait()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
