"""Loopback TLS peers for the event and fault tests of the channel layer.

  sink    TLS server: reads each connection to its end and prints
          "EOF|RAGGED <bytes> <crc32>" (EOF: closing alert seen; RAGGED: the
          connection ended without one), or "ERROR <type> <text>".  It never
          writes application data; TLS 1.3 still sends session tickets.
  garble  TLS server: after the handshake writes "hello\\n", then a forged
          application-data record straight onto the socket.
  forger  TLS server or client (--role) over a memory BIO, so that it owns
          the raw bytes: sends "hello\\n", then (--pause seconds later) a
          real record with one byte of its ciphertext flipped, then reads
          nothing and sends nothing for --idle seconds (a client with a
          small receive buffer).  With --at handshake (--role client) it
          answers the server's first flight (--pause seconds after it
          arrived) with an application-data record of random bytes instead.  Prints "FORGED" once it has sent it.
  rawsrv  plain TCP server: reads the ClientHello, then ends the connection
          (--how fin|rst) or answers with garbage (--how garbage).
  client  plain TCP client towards a TLS server: sends none, half or all of
          a real ClientHello, then ends the connection (--how fin|rst).
"""

import argparse, os, socket, ssl, struct, sys, threading, time, zlib


def say(*words):
    print(*words, flush=True)


def linger0(sock):
    # SO_LINGER with a zero timeout: close() sends a reset, not a FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def pin_version(ctx, a):
    """Limits CTX to the TLS version --tls names, if any."""
    if a.tls == "1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    elif a.tls == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    return ctx


def server_ctx(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    return pin_version(ctx, a)


def listen(a):
    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    say("READY")
    return srv


def serve_sink(ctx, raw, addr):
    raw.settimeout(60)
    total, crc = 0, 0
    try:
        with ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False) as s:
            while True:
                try:
                    data = s.recv(262144)
                except ssl.SSLEOFError:
                    say("RAGGED", total, crc)
                    return
                if not data:
                    break
                total += len(data)
                crc = zlib.crc32(data, crc)
            say("EOF", total, crc)
    except Exception as e:
        say("ERROR", type(e).__name__, e, total)


def sink(a):
    ctx = server_ctx(a)
    srv = listen(a)
    while True:
        conn, addr = srv.accept()
        threading.Thread(target=serve_sink, args=(ctx, conn, addr), daemon=True).start()


def serve_garble(ctx, conn):
    try:
        s = ctx.wrap_socket(conn, server_side=True)
        s.sendall(b"hello\n")
        time.sleep(0.1)
        # A record that claims to be application data but fails to decrypt.
        body = os.urandom(64)
        os.write(s.fileno(), b"\x17\x03\x03" + struct.pack(">H", len(body)) + body)
        say("GARBLED")
        time.sleep(1)
        s.close()
    except Exception as e:
        say("ERROR", type(e).__name__, e)
        conn.close()


def garble(a):
    ctx = server_ctx(a)
    srv = listen(a)
    while True:
        conn, addr = srv.accept()
        threading.Thread(target=serve_garble, args=(ctx, conn), daemon=True).start()


def pump_handshake(obj, incoming, outgoing, sock, rounds=64):
    """Runs the handshake of OBJ over the raw socket SOCK."""
    for _ in range(rounds):
        try:
            obj.do_handshake()
            sock.sendall(outgoing.read())
            return
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                raise ConnectionError("peer closed during the handshake")
            incoming.write(data)
    raise TimeoutError("handshake did not finish")


def forged_record(obj, outgoing):
    """A record that OBJ really sealed, with its last ciphertext byte flipped."""
    obj.write(b"forged\n")
    record = bytearray(outgoing.read())
    record[-1] ^= 0x01
    return bytes(record)


def forge_on(sock, ctx, a, server_side):
    sock.settimeout(30)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=server_side,
                       server_hostname=None if server_side else "localhost")
    if a.at == "handshake":
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        sock.sendall(outgoing.read())
        say("FLIGHT", len(sock.recv(65536)))
        # The server's flight leaves from inside the write that drove its
        # handshake; answered at once, that same write would read the
        # record and fail, before anything was queued behind it.
        time.sleep(a.pause)
        body = os.urandom(64)
        sock.sendall(b"\x17\x03\x03" + struct.pack(">H", len(body)) + body)
    else:
        pump_handshake(obj, incoming, outgoing, sock)
        obj.write(b"hello\n")
        sock.sendall(outgoing.read())
        time.sleep(a.pause)
        sock.sendall(forged_record(obj, outgoing))
    say("FORGED")
    time.sleep(a.idle)


def forger(a):
    try:
        if a.role == "server":
            ctx = server_ctx(a)
            srv = listen(a)
            conn, addr = srv.accept()
            forge_on(conn, ctx, a, True)
        else:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            pin_version(ctx, a)
            # A small receive buffer: a server's answer that is not read
            # stays queued on its side.
            conn = socket.socket()
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            conn.settimeout(10)
            conn.connect(("127.0.0.1", a.port))
            say("READY")
            forge_on(conn, ctx, a, False)
    except Exception as e:
        say("ERROR", type(e).__name__, e)
    say("DONE")


def client_hello():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def rawsrv(a):
    srv = listen(a)
    while True:
        conn, addr = srv.accept()
        conn.settimeout(10)
        try:
            hello = conn.recv(65536)
            say("HELLO", len(hello))
            if a.how == "garbage":
                conn.sendall(b"HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                time.sleep(0.2)
            elif a.how == "rst":
                linger0(conn)
        except OSError as e:
            say("ERROR", type(e).__name__, e)
        conn.close()


def client(a):
    s = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    hello = client_hello()
    part = {"none": b"", "half": hello[: len(hello) // 2], "all": hello}[a.send]
    s.sendall(part)
    if a.send == "all":
        # Wait for the server's first flight, so the end comes mid-handshake.
        try:
            say("ANSWER", len(s.recv(65536)))
        except OSError as e:
            say("ERROR", type(e).__name__, e)
    else:
        time.sleep(0.2)
    if a.how == "rst":
        linger0(s)
    s.close()
    say("DONE")


p = argparse.ArgumentParser()
p.add_argument("mode", choices=["sink", "garble", "forger", "rawsrv", "client"])
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--tls", choices=["1.2", "1.3"])
p.add_argument("--how", choices=["fin", "rst", "garbage"], default="fin")
p.add_argument("--send", choices=["none", "half", "all"], default="all")
p.add_argument("--role", choices=["server", "client"], default="server")
p.add_argument("--at", choices=["data", "handshake"], default="data")
p.add_argument("--pause", type=float, default=0.1)
p.add_argument("--idle", type=float, default=2)
a = p.parse_args()
{"sink": sink, "garble": garble, "forger": forger, "rawsrv": rawsrv, "client": client}[a.mode](a)
