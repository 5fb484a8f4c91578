"""A TLS server (Python's ssl over memory BIOs) that ends each connection
in the way its client asks for, with full control over the bytes it sends.

After the handshake the client sends one line naming the ending:

  cut    "hello" in one record, then the first half of a record that
         carries a long line, then the TCP connection is closed
  bulkcut  the same with 49,152 bytes in whole records before the cut
  eof    "hello", the whole long line, then TCP closes without close_notify
  close  "hello", the whole long line, close_notify, then TCP closes

Prints "READY <port>" once it listens, and "DONE <ending>" per connection.
Serves --count connections, each bounded by a timeout, then exits.
"""

import argparse, socket, ssl, sys

LONG_LINE = b"x" * 3000 + b"\n"
BULK = b"b" * 49152


def say(*words):
    print(*words, flush=True)


class Conn:
    def __init__(self, ctx, sock):
        self.sock = sock
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.sock.sendall(data)

    def feed(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("peer closed")
        self.incoming.write(data)

    def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        self.flush()

    def readline(self):
        line = b""
        while not line.endswith(b"\n"):
            try:
                line += self.obj.read(1024)
            except ssl.SSLWantReadError:
                self.flush()
                self.feed()
        return line.strip().decode()

    def record(self, data):
        """The TLS record(s) that carry DATA, not yet sent."""
        self.flush()
        self.obj.write(data)
        return self.outgoing.read()


def serve(ctx, raw):
    raw.settimeout(20)
    c = Conn(ctx, raw)
    try:
        c.handshake()
        ending = c.readline()
        raw.sendall(c.record(b"hello\n"))
        if ending == "bulkcut":
            raw.sendall(c.record(BULK))
        body = c.record(LONG_LINE)
        if ending in ("cut", "bulkcut"):
            raw.sendall(body[: len(body) // 2])
        else:
            raw.sendall(body)
            if ending == "close":
                try:
                    c.obj.unwrap()
                except ssl.SSLWantReadError:
                    pass
                c.flush()
        say("DONE", ending)
    except Exception as e:
        say("ERROR", type(e).__name__, e)
    finally:
        raw.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--tls", choices=["1.2", "1.3"], default="1.3")
    a = p.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    version = ssl.TLSVersion.TLSv1_2 if a.tls == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = ctx.maximum_version = version
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(60)
    say("READY", listener.getsockname()[1])
    for _ in range(a.count):
        raw, _ = listener.accept()
        serve(ctx, raw)
    listener.close()


if __name__ == "__main__":
    sys.exit(main())
