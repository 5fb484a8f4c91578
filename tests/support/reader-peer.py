"""Loopback peers for the readers of a TLS channel: how a connection ends,
a line that arrives in two halves, and a STARTTLS client that pipelines.

  tail      TLS server: reads one line, a byte count N, answers with N
            bytes, then ends by --end: "unwrap" sends close_notify and keeps
            TCP open until the client's own close_notify (or --idle seconds),
            "close" sends close_notify and closes TCP at once, "half" sends
            close_notify and goes on reading, printing "GOT <line>" for
            each line the client writes, until the client's close_notify.
            Prints "UNWRAP <reason>" when unwrap fails (an application
            record the client wrote after the close_notify), then "DONE".
  halfline  TLS server: sends "half a li", waits --pause seconds, sends
            "ne\\n", then reads the client's line and closes.
  starttls  plain TCP client of a STARTTLS server: sends "STARTTLS\\r\\n"
            (with --inject, "STARTTLS\\r\\nRSET\\r\\n") and its ClientHello in
            one segment, reads the server's plain answer line, finishes the
            handshake over a memory BIO, sends "hello\\n" over TLS and prints
            "ANSWER <plain line>", then "REPLY <line>" or "ERROR <type>".

Every server listens on 127.0.0.1, prints "READY <port>", serves --count
connections one after the other and exits; every socket has a timeout.
"""

import argparse, socket, ssl, sys, time


def say(*words):
    print(*words, flush=True)


def server_ctx(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    version = ssl.TLSVersion.TLSv1_2 if a.tls == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = ctx.maximum_version = version
    return ctx


def pump_bio(sock, incoming, outgoing, step):
    """Runs STEP of a TLS object over memory BIOs, sending what it wrote and
    feeding it what SOCK brings until it stops asking to read (each recv is
    bounded by the socket's timeout)."""
    while True:
        try:
            return step()
        except ssl.SSLWantReadError:
            sock.sendall(outgoing.read())
            data = sock.recv(65536)
            if not data:
                raise EOFError("peer closed TCP")
            incoming.write(data)


def read_line(s):
    line = b""
    while not line.endswith(b"\n"):
        data = s.recv(1024)
        if not data:
            break
        line += data
    return line


def serve_tail(s, a):
    count = int(read_line(s))
    s.sendall(b"t" * count)
    if a.end == "close":
        # close_notify without waiting for the client's: the socket API only
        # sends it through unwrap, which waits; the client's answer, if it
        # comes at all, meets a closed socket.
        s.settimeout(0.001)
        try:
            s.unwrap()
        except (OSError, ssl.SSLError):
            pass
        return
    # unwrap: close_notify now, then wait for the client's; an application
    # record that the client writes first makes unwrap fail, saying why.
    s.settimeout(a.idle)
    try:
        s.unwrap()
    except ssl.SSLError as e:
        say("UNWRAP", e.reason)
    except OSError as e:
        say("UNWRAP", type(e).__name__)


def serve_half(ctx, raw):
    """The tail with --end half: close_notify, then go on reading (a TLS 1.3 half-close)."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)

    def pump(step):
        return pump_bio(raw, incoming, outgoing, step)

    pump(obj.do_handshake)
    count = b""
    while not count.endswith(b"\n"):
        count += pump(lambda: obj.read(1024))
    obj.write(b"t" * int(count))
    try:
        obj.unwrap()
    except ssl.SSLWantReadError:
        pass
    raw.sendall(outgoing.read())
    line = b""
    while True:
        try:
            data = pump(lambda: obj.read(1024))
        except ssl.SSLZeroReturnError:
            break
        if not data:
            break
        line += data
        while b"\n" in line:
            got, _, line = line.partition(b"\n")
            say("GOT", got.decode())


def serve_halfline(s, a):
    s.sendall(b"half a li")
    time.sleep(a.pause)
    s.sendall(b"ne\n")
    say("LINE", read_line(s).strip().decode())


def serve(a):
    ctx = server_ctx(a)
    listener = socket.create_server(("127.0.0.1", 0))
    listener.settimeout(60)
    say("READY", listener.getsockname()[1])
    for _ in range(a.count):
        raw, _ = listener.accept()
        raw.settimeout(20)
        try:
            if a.end == "half":
                serve_half(ctx, raw)
            else:
                s = ctx.wrap_socket(raw, server_side=True)
                {"tail": serve_tail, "halfline": serve_halfline}[a.mode](s, a)
            say("DONE")
        except Exception as e:
            say("ERROR", type(e).__name__, e)
        finally:
            raw.close()


def starttls(a):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(a.cafile)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    sock = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    command = b"STARTTLS\r\nRSET\r\n" if a.inject else b"STARTTLS\r\n"
    sock.sendall(command + outgoing.read())
    buffered = b""
    while b"\n" not in buffered:
        data = sock.recv(4096)
        if not data:
            break
        buffered += data
    answer, _, rest = buffered.partition(b"\n")
    say("ANSWER", answer.strip().decode())
    incoming.write(rest)
    try:
        pump_bio(sock, incoming, outgoing, obj.do_handshake)
        obj.write(b"hello\n")
        sock.sendall(outgoing.read())
        line = b""
        while not line.endswith(b"\n"):
            line += pump_bio(sock, incoming, outgoing, lambda: obj.read(1024))
        say("REPLY", line.strip().decode())
    except Exception as e:
        say("ERROR", type(e).__name__)
    finally:
        sock.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["tail", "halfline", "starttls"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--cafile")
    p.add_argument("--port", type=int)
    p.add_argument("--tls", choices=["1.2", "1.3"], default="1.3")
    p.add_argument("--end", choices=["unwrap", "close", "half"], default="unwrap")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--idle", type=float, default=5)
    p.add_argument("--pause", type=float, default=1)
    p.add_argument("--inject", action="store_true")
    a = p.parse_args()
    if a.mode == "starttls":
        starttls(a)
    else:
        serve(a)


if __name__ == "__main__":
    sys.exit(main())
