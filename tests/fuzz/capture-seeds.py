#!/usr/bin/env python3
# Records real first flights of openssl s_client and s_server on loopback
# and writes them as seed inputs of the fuzz targets (tests/fuzz/seeds/):
# ClientHellos for the server target, the servers' answers to them for the
# client target, each behind the three bytes that choose the run (see
# tls_fuzz.cpp), plus a few scripts for the in-process peer.
#
#   tests/fuzz/capture-seeds.py [SEEDDIR]
#
# Every peer is started with a port chosen at run time, waited for with a
# deadline, and killed by its pid; the key and certificate live in a
# temporary directory.
import os
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def recv_flight(sock, total=3.0, idle=0.4):
    """What the peer sends until it has been quiet for IDLE seconds."""
    data = b""
    deadline = time.monotonic() + total
    sock.settimeout(idle)
    while time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
    return data


def stop(proc):
    proc.kill()
    proc.wait(timeout=5)


def client_hello(args):
    lsock = socket.socket()
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(1)
    lsock.settimeout(10)
    port = lsock.getsockname()[1]
    proc = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{port}"] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        conn, _ = lsock.accept()
        with conn:
            return recv_flight(conn)
    finally:
        stop(proc)
        lsock.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def server_flight(args, hello, cert, key):
    port = free_port()
    proc = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}",
                             "-cert", cert, "-key", key, "-naccept", "1", "-quiet"] + args,
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", port), timeout=1)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        with sock:
            sock.sendall(hello)
            return recv_flight(sock)
    finally:
        stop(proc)


def write(dirname, name, data):
    os.makedirs(dirname, exist_ok=True)
    with open(os.path.join(dirname, name), "wb") as f:
        f.write(data)


def main():
    seeds = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "seeds")
    with tempfile.TemporaryDirectory() as tmp:
        cert = os.path.join(tmp, "cert.pem")
        key = os.path.join(tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
                        "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hellos = {
            "tls13": ["-servername", "localhost"],
            "tls12": ["-tls1_2", "-servername", "localhost"],
            "tls12-rsa": ["-tls1_2", "-cipher", "AES128-SHA"],
            "alpn": ["-alpn", "h2,http/1.1", "-servername", "localhost"],
            "x448": ["-groups", "X448:P-256"],
        }
        flights = {}
        for name, args in hellos.items():
            flights[name] = client_hello(args)
        answers = {
            "tls13": ("tls13", []),
            "tls12": ("tls12", []),
            "tls12-rsa": ("tls12-rsa", ["-cipher", "AES128-SHA"]),
            "certreq": ("tls13", ["-Verify", "1"]),
            "certreq12": ("tls12", ["-Verify", "1"]),
            "hrr": ("tls13", ["-groups", "P-384"]),
        }
        server_flights = {}
        for name, (hello, args) in answers.items():
            server_flights[name] = server_flight(args, flights[hello], cert, key)
    # (mode, callback, after) triples: blocking, non-blocking, each with a
    # quiet callback, a callback that inspects the channel, one that accepts
    # every certificate, and delivery in 64-byte pieces.
    runs = [(0x00, 0, 0), (0x01, 0, 0), (0x02, 0, 8), (0x03, 1, 0), (0x13, 6, 0), (0x61, 0, 0x10)]
    for target, table in (("server", flights), ("client", server_flights)):
        for name, flight in table.items():
            if not flight:
                sys.exit(f"no flight captured for {target}/{name}")
            for mode, cb, after in runs:
                write(os.path.join(seeds, target), f"{name}-{mode:02x}-{cb}-{after:02x}",
                      bytes([mode, cb, after]) + flight)
    # Scripts for the in-process peer: records, a key update, a flipped
    # bit, a record cut short, raw bytes, close_notify and a bare TCP close.
    scripts = {
        "data": bytes([0, 0]) + b"A" + bytes([2, 0, 3]) + b"line\n" + bytes([3]),
        "keyupdate": bytes([0, 0]) + b"B" + bytes([1, 1, 0, 1]) + b"C" + bytes([2, 3]),
        "flip": bytes([0, 0]) + b"D" + bytes([5, 7, 2, 0, 2]) + b"EF" + bytes([3]),
        "cut": bytes([6, 0, 9, 0, 4]) + b"GHIJK",
        "raw": bytes([0, 0]) + b"L" + bytes([4, 6]) + b"\x17\x03\x03\x00\x01\x00",
        "halfclose": bytes([0, 1]) + b"M" * 65 + bytes([7]),
    }
    # The same with large writes, small socket buffers, option queries,
    # a tiny channel buffer, half-close and unimport.
    peer_runs = [(0x04, 0, 0), (0x05, 0, 0x05), (0x06, 1, 0x0a), (0x07, 3, 0x16), (0x0d, 0, 0x23),
                 (0x1f, 6, 0x40), (0x05, 0, 0x86)]
    for target in ("server", "client"):
        for name, script in scripts.items():
            for mode, cb, after in peer_runs:
                write(os.path.join(seeds, target), f"peer-{name}-{mode:02x}-{cb}-{after:02x}",
                      bytes([mode, cb, after]) + script)


if __name__ == "__main__":
    main()
