#!/usr/bin/env python3
"""Runs a TLS engine test program against peers made here: certificates from a
CA made for the run, Python ssl servers that present them, and raw peers that
misbehave. Each peer listens on its own loopback port; the program learns the
ports and the anchors from the directory named in SCRIPTSOCK_TLS_PEERS
(peers.txt: "name port" lines; *.pem: certificates).

Usage: tls_peers.py PROGRAM [ARGS...]  (PROGRAM may be the emulator.)
Inside the network sandbox only; elsewhere the test is skipped (77).
"""
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
from network_sandbox import in_sandbox  # noqa: E402

SKIPPED = 77


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


class Authority:
    """A root, and certificates it signs (EC keys: a hundred are made fast)."""

    def __init__(self, folder):
        self.folder = folder
        self.serial = 1
        self.key("root")
        openssl("req", "-x509", "-key", "root.key", "-out", "root.pem", "-subj", "/CN=scriptsock test root",
                "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        with open(os.path.join(folder, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                    "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n")
        open(os.path.join(folder, "index.txt"), "w").close()

    def key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key",
                cwd=self.folder)

    def issue(self, name, issuer="root", names=None, ca=False, dates=None):
        """name.pem and name.key; `names` are subjectAltName entries, `dates`
        a (start, end) pair in ASN.1 time for a certificate out of its time."""
        self.key(name)
        openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={name}", "-out", f"{name}.csr",
                cwd=self.folder)
        lines = ["basicConstraints=critical,CA:TRUE" if ca else "basicConstraints=CA:FALSE"]
        lines.append("keyUsage=critical,keyCertSign,cRLSign" if ca else "extendedKeyUsage=serverAuth")
        if names:
            lines.append("subjectAltName=" + ",".join(names))
        with open(os.path.join(self.folder, f"{name}.ext"), "w") as f:
            f.write("\n".join(lines) + "\n")
        self.serial += 1
        if dates:
            with open(os.path.join(self.folder, "serial"), "w") as f:
                f.write(f"{self.serial:04X}\n")
            openssl("ca", "-batch", "-config", "ca.cnf", "-cert", f"{issuer}.pem", "-keyfile", f"{issuer}.key",
                    "-in", f"{name}.csr", "-out", f"{name}.pem", "-startdate", dates[0], "-enddate", dates[1],
                    "-extfile", f"{name}.ext", "-notext", cwd=self.folder)
        else:
            openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.pem", "-CAkey", f"{issuer}.key",
                    "-set_serial", str(self.serial), "-days", "30", "-extfile", f"{name}.ext", "-out",
                    f"{name}.pem", cwd=self.folder)

    def self_signed(self, name, names):
        self.key(name)
        openssl("req", "-x509", "-key", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={name}",
                "-days", "30", "-addext", "subjectAltName=" + ",".join(names), cwd=self.folder)

    def bundle(self, name, parts):
        """A file of several certificates, leaf first, as a server sends them."""
        with open(os.path.join(self.folder, f"{name}.pem"), "w") as out:
            for part in parts:
                with open(os.path.join(self.folder, f"{part}.pem")) as f:
                    out.write(f.read())

    def path(self, name):
        return os.path.join(self.folder, name)


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


def serve(s, handle):
    def accept_loop():
        while True:
            try:
                conn, _ = s.accept()
            except OSError:
                return
            threading.Thread(target=guarded, args=(handle, conn), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()


def guarded(handle, conn):
    try:
        conn.settimeout(30)
        handle(conn)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def tls_context(ca, chain, key, maximum=None, minimum=None, sni=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ca.path(f"{chain}.pem"), ca.path(f"{key}.key"))
    if minimum is not None:
        context.minimum_version = minimum
    if maximum is not None:
        context.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        context.maximum_version = maximum
        context.set_ciphers("DEFAULT:@SECLEVEL=0")
    if sni:
        chosen = {name: tls_context(ca, cert, cert) for name, cert in sni.items()}

        def pick(connection, server_name, _):
            if server_name in chosen:
                connection.context = chosen[server_name]

        context.sni_callback = pick
    return context


def echo(context):
    """Sends back what comes until the client's close_notify, then answers it."""

    def handle(conn):
        tls = context.wrap_socket(conn, server_side=True)
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)
        tls.unwrap()

    return handle


def greet_then(context, ending):
    """Sends a greeting, then ends with close_notify or by cutting the stream."""

    def handle(conn):
        tls = context.wrap_socket(conn, server_side=True)
        tls.sendall(b"hello from the peer")
        if ending == "close_notify":
            tls.unwrap()
        else:
            tls.shutdown(socket.SHUT_RDWR)

    return handle


def after_handshake(context, wire):
    """Completes a handshake, then writes `wire` under the TLS layer."""

    def handle(conn):
        tls = context.wrap_socket(conn, server_side=True)
        os.write(tls.fileno(), wire)
        tls.recv(1)

    return handle


def raw(reply):
    """Reads the ClientHello, then answers with `reply` bytes and closes."""

    def handle(conn):
        conn.recv(65536)
        if reply:
            conn.sendall(reply)

    return handle


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    if not in_sandbox():
        print("skipped: not inside the network sandbox")
        sys.exit(SKIPPED)
    with tempfile.TemporaryDirectory(prefix="scriptsock-tls-") as folder:
        ca = Authority(folder)
        ca.issue("good", names=["DNS:localhost", "IP:127.0.0.1"])
        ca.issue("intermediate", ca=True)
        ca.issue("chained", issuer="intermediate", names=["DNS:localhost"])
        ca.bundle("whole_chain", ["chained", "intermediate"])
        ca.issue("other_name", names=["DNS:other.test"])
        ca.issue("expired", names=["DNS:localhost"], dates=("20200101000000Z", "20210101000000Z"))
        ca.issue("ip_only", names=["IP:127.0.0.1", "IP:::1"])
        ca.issue("first", names=["DNS:first.test"])
        ca.issue("second", names=["DNS:second.test"])
        ca.self_signed("self_signed", ["DNS:localhost"])
        # A hundred certificates, each issuing the next.
        issuer = "root"
        for i in range(99):
            ca.issue(f"link{i}", issuer=issuer, ca=True)
            issuer = f"link{i}"
        ca.issue("long_leaf", issuer=issuer, names=["DNS:localhost"])
        ca.bundle("long_chain", ["long_leaf"] + [f"link{i}" for i in reversed(range(99))])
        for anchor in ("root", "intermediate", "self_signed"):
            openssl("x509", "-in", f"{anchor}.pem", "-outform", "DER", "-out", f"{anchor}.der", cwd=folder)

        peers = {
            "good": echo(tls_context(ca, "good", "good")),
            "whole_chain": echo(tls_context(ca, "whole_chain", "chained")),
            "partial_chain": echo(tls_context(ca, "chained", "chained")),
            "other_name": echo(tls_context(ca, "other_name", "other_name")),
            "expired": echo(tls_context(ca, "expired", "expired")),
            "ip_only": echo(tls_context(ca, "ip_only", "ip_only")),
            "self_signed": echo(tls_context(ca, "self_signed", "self_signed")),
            "sni": echo(tls_context(ca, "other_name", "other_name", sni={"first.test": "first",
                                                                          "second.test": "second"})),
            "tls11": echo(tls_context(ca, "good", "good", maximum=ssl.TLSVersion.TLSv1_1)),
            "tls13_only": echo(tls_context(ca, "good", "good", minimum=ssl.TLSVersion.TLSv1_3)),
            "long_chain": echo(tls_context(ca, "long_chain", "long_leaf")),
            "close_notify": greet_then(tls_context(ca, "good", "good"), "close_notify"),
            "truncated": greet_then(tls_context(ca, "good", "good"), "cut"),
            "garbage": raw(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
            "silent": raw(b""),
            # A handshake record, then after a handshake an application
            # record, each announced longer than TLS allows.
            "oversized_hello": raw(bytes([22, 3, 3, 0xFF, 0xFF]) + bytes(20000)),
            "oversized_record": after_handshake(tls_context(ca, "good", "good"),
                                                bytes([23, 3, 3, 0xFF, 0xFF]) + bytes(20000)),
            "garbage_record": after_handshake(tls_context(ca, "good", "good"),
                                              bytes([23, 3, 3, 0x01, 0x00]) + os.urandom(256)),
        }
        lines = []
        sockets = []
        for name, handle in peers.items():
            s = listener()
            sockets.append(s)
            serve(s, handle)
            lines.append(f"{name} {s.getsockname()[1]}\n")
        with open(os.path.join(folder, "peers.txt"), "w") as f:
            f.writelines(lines)
        env = dict(os.environ, SCRIPTSOCK_TLS_PEERS=folder)
        code = subprocess.run(sys.argv[1:], env=env).returncode
        for s in sockets:
            s.close()
        sys.exit(code)


if __name__ == "__main__":
    main()
