"""Python peers of the benchmarks.

server: a TLS or plain TCP server on 127.0.0.1 that serves one connection
        at a time.  The client's first 32 bytes are a request:
          "RECV <n>"  the server reads n bytes, then answers "OK\\n";
          "SEND <n>"  the server sends n bytes.
        Either way the server then reads until the client closes.  It logs
        one line per connection: CONN <mode> <bytes> <cpu-seconds> <cipher>.
client: the Python ssl baseline client of the same protocol; prints
        FD <socket descriptor>, then RESULT <bytes> <seconds> <cpu-seconds>
        <cipher>.
http:   a keep-alive HTTP/1.1 TLS server that answers every request with
        --bytes of body, head and body in one sendall; one connection at
        a time.
memserver: accepts connections one after another, completes the
        handshake (with --tls), echoes one line and keeps the connection
        open: the baseline of the memory benchmark.
echo:   an event-driven (selectors, non-blocking) line echo server, TLS
        (with --tls) or plain TCP, many connections at once: the Python
        baseline of the round-trip benchmark.
rtt:    a client that sends --count lines of --bytes bytes (newline
        included) on one connection, each after the echo of the one
        before, after --warm untimed ones; prints RESULT <count>
        <seconds>.
"""

import argparse
import os
import selectors
import socket
import ssl
import sys
import time

HEADER = 32
CHUNK = 65536


def cpu():
    t = os.times()
    return t.user + t.system


def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def drain(s, buf):
    try:
        while s.recv_into(buf):
            pass
    except (OSError, ValueError):
        pass


def server(a):
    ctx = None
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    print("READY", flush=True)
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    zeros = bytes(1 << 20)
    while True:
        raw, _ = srv.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        raw.settimeout(120)
        try:
            s = ctx.wrap_socket(raw, server_side=True) if ctx else raw
            cipher = s.cipher()[0] if ctx else "-"
            mode, n = read_exact(s, HEADER).decode().split()
            n = int(n)
            c0 = cpu()
            if mode == "RECV":
                got = 0
                while got < n:
                    k = s.recv_into(view, min(len(buf), n - got))
                    if not k:
                        break
                    got += k
                s.sendall(b"OK\n")
            else:
                got = 0
                while got < n:
                    k = min(len(zeros), n - got)
                    s.sendall(zeros[:k] if k < len(zeros) else zeros)
                    got += k
            c1 = cpu()
            drain(s, buf)
            print("CONN", mode, got, "%.3f" % (c1 - c0), cipher, flush=True)
        except Exception as e:
            print("ERROR", type(e).__name__, e, flush=True)
        finally:
            raw.close()


def client(a):
    ctx = ssl.create_default_context(cafile=a.cafile)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    # Default socket options, as a Tcl socket has them.
    raw = socket.create_connection(("127.0.0.1", a.port))
    raw.settimeout(120)
    s = ctx.wrap_socket(raw, server_hostname="localhost")
    # For counting the system calls on the socket.
    print("FD", s.fileno(), flush=True)
    n = a.bytes
    block = bytes(CHUNK)
    buf = bytearray(CHUNK)
    t0, c0 = time.perf_counter(), cpu()
    if a.direction == "send":
        s.sendall(("RECV %d" % n).ljust(HEADER).encode())
        sent = 0
        while sent < n:
            k = min(CHUNK, n - sent)
            s.sendall(block if k == CHUNK else block[:k])
            sent += k
        if read_exact(s, 3) != b"OK\n":
            raise SystemExit("no OK from the server")
    else:
        s.sendall(("SEND %d" % n).ljust(HEADER).encode())
        got = 0
        while got < n:
            k = s.recv_into(buf)
            if not k:
                raise SystemExit("early EOF after %d bytes" % got)
            got += k
    t1, c1 = time.perf_counter(), cpu()
    print("RESULT", n, "%.6f" % (t1 - t0), "%.3f" % (c1 - c0), s.cipher()[0], flush=True)
    s.close()


def server_context(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    return ctx


def http(a):
    ctx = server_context(a)
    body = b"x" * a.bytes
    reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
             b"Content-Length: %d\r\n\r\n" % len(body)) + body
    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    print("READY", flush=True)
    while True:
        raw, _ = srv.accept()
        raw.settimeout(30)
        try:
            s = ctx.wrap_socket(raw, server_side=True)
            pending = b""
            while True:
                part = s.recv(65536)
                if not part:
                    break
                pending += part
                while b"\r\n\r\n" in pending:
                    _, pending = pending.split(b"\r\n\r\n", 1)
                    s.sendall(reply)
        except Exception as e:
            print("ERROR", type(e).__name__, e, flush=True)
        finally:
            raw.close()


def memserver(a):
    ctx = server_context(a) if a.tls else None
    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    print("READY", flush=True)
    keep = []
    while True:
        raw, _ = srv.accept()
        raw.settimeout(30)
        s = ctx.wrap_socket(raw, server_side=True) if ctx else raw
        line = b""
        while not line.endswith(b"\n"):
            part = s.recv(4096)
            if not part:
                break
            line += part
        s.sendall(line)
        keep.append(s)


def echo(a):
    ctx = server_context(a) if a.tls else None
    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ, None)
    print("READY", flush=True)
    # Per connection: [socket, handshake done, bytes received, bytes to send].
    while True:
        for key, _ in sel.select():
            if key.data is None:
                raw, _ = srv.accept()
                raw.setblocking(False)
                s = ctx.wrap_socket(raw, server_side=True,
                                    do_handshake_on_connect=False) if ctx else raw
                sel.register(s, selectors.EVENT_READ, [s, ctx is None, b"", b""])
                continue
            conn = key.data
            s = conn[0]
            try:
                if not conn[1]:
                    s.do_handshake()
                    conn[1] = True
                while True:
                    part = s.recv(65536)
                    if not part:
                        raise EOFError()
                    conn[2] += part
                    if not (ctx and s.pending()):
                        break
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                pass
            except (EOFError, OSError):
                sel.unregister(s)
                s.close()
                continue
            end = conn[2].rfind(b"\n") + 1
            if end:
                conn[3] += conn[2][:end]
                conn[2] = conn[2][end:]
            try:
                while conn[3]:
                    conn[3] = conn[3][s.send(conn[3]):]
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                # Never met with lines this short; a real server would
                # wait for writable here.
                raise SystemExit("echo: send would block")
            except OSError:
                sel.unregister(s)
                s.close()


def rtt(a):
    raw = socket.create_connection(("127.0.0.1", a.port))
    raw.settimeout(30)
    s = raw
    if a.tls:
        ctx = ssl.create_default_context(cafile=a.cafile)
        ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_3
        s = ctx.wrap_socket(raw, server_hostname="localhost")
    line = b"x" * (a.bytes - 1) + b"\n"
    t0 = 0
    for i in range(a.warm + a.count):
        if i == a.warm:
            t0 = time.perf_counter()
        s.sendall(line)
        got = b""
        while len(got) < len(line):
            part = s.recv(65536)
            if not part:
                raise SystemExit("early EOF after %d round trips" % i)
            got += part
        if got != line:
            raise SystemExit("echo differs after %d round trips" % i)
    t1 = time.perf_counter()
    print("RESULT", a.count, "%.6f" % (t1 - t0), flush=True)
    s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("role", choices=["server", "client", "http", "memserver", "echo", "rtt"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--cafile")
    p.add_argument("--bytes", type=int)
    p.add_argument("--direction", choices=["send", "recv"])
    p.add_argument("--count", type=int, default=2000)
    p.add_argument("--warm", type=int, default=100)
    a = p.parse_args()
    {"server": server, "client": client, "http": http, "memserver": memserver,
     "echo": echo, "rtt": rtt}[a.role](a)


if __name__ == "__main__":
    sys.exit(main())
