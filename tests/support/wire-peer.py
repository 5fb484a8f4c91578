"""A TLS server that keeps every byte that crosses the wire from its client.

Python's ssl over memory BIOs on a raw socket, so that what arrives is
seen before it is decrypted. The receive buffer is small, and the server
pauses (after the handshake, or with --pause handshake before it answers
the client's first message) until a line "go SECONDS" on its standard
input, then SECONDS more: the client's output queues up meanwhile,
however slowly the client runs. Then it reads to the end (the client's
TCP close, the plain bytes --last, or --timeout), decrypting up to the
client's closing alert, which it answers, and taking what follows as
plain bytes.

Prints "READY" once it listens, then per connection "ERROR reason" for
a failure after the handshake, "HANDSHAKE FAILED <marker count anywhere
in the raw capture>", or

  RESULT <marker count in the decrypted data> <in the plain bytes after
         the closing alert> <anywhere in the raw capture> <decrypted
         bytes> <plain bytes> <1 if a closing alert came>

Serves --count connections, then exits.
"""

import argparse, select, socket, ssl, sys, time


def say(*words):
    print(*words, flush=True)


def pause(deadline):
    """Waits for "go SECONDS" on stdin (at most until DEADLINE), then SECONDS."""
    left = deadline - time.monotonic()
    if left > 0 and select.select([sys.stdin], [], [], left)[0]:
        words = sys.stdin.readline().split()
        if len(words) == 2 and words[0] == "go":
            time.sleep(float(words[1]))


def serve(ctx, sock, args):
    marker = args.marker.encode()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing, server_side=True)
    raw = bytearray()
    deadline = time.monotonic() + args.timeout

    def flush():
        data = outgoing.read()
        if data:
            sock.sendall(data)

    def feed():
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([sock], [], [], left)[0]:
            return False
        try:
            data = sock.recv(65536)
        except ConnectionResetError:
            return False
        if not data:
            return False
        raw.extend(data)
        incoming.write(data)
        return True

    if args.pause == "handshake":
        pause(deadline)
    while True:
        try:
            obj.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            if not feed():
                say("HANDSHAKE FAILED", raw.count(marker))
                return
        except ssl.SSLError:
            say("HANDSHAKE FAILED", raw.count(marker))
            return
    flush()
    if args.pause == "data":
        pause(deadline)
    clear = bytearray()
    plain = bytearray()
    closed = False
    while True:
        if not closed:
            try:
                while True:
                    data = obj.read(65536)
                    if not data:
                        # Python reports the closing alert as an empty read.
                        closed = True
                        break
                    clear.extend(data)
            except ssl.SSLZeroReturnError:
                closed = True
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError as e:
                say("ERROR", e.reason)
                return
            if closed:
                try:
                    obj.unwrap()
                except ssl.SSLError:
                    pass
                flush()
        if closed:
            plain.extend(incoming.read())
            if args.last.encode() in plain:
                break
        if not feed():
            break
    if closed:
        plain.extend(incoming.read())
    say("RESULT", clear.count(marker), plain.count(marker), raw.count(marker),
        len(clear), len(plain), int(closed))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--marker", required=True)
    p.add_argument("--last", default="LAST-PLAIN-LINE")
    p.add_argument("--pause", choices=["data", "handshake"], default="data")
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--count", type=int, default=1)
    args = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.num_tickets = 0
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(4)
    say("READY")
    for _ in range(args.count):
        sock, _ = srv.accept()
        try:
            serve(ctx, sock, args)
        finally:
            sock.close()


if __name__ == "__main__":
    main()
