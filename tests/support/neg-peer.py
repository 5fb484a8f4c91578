# neg-peer.py -- a Python ssl peer for negotiate.test.
#
#   server: accepts on 127.0.0.1:PORT, answers each request head with a
#           small HTTP/1.0 page and prints, per connection,
#           "CONN <version> alpn=<name|none> reused=<0|1> sni=<name|none>".
#   client: makes COUNT connections in a row to 127.0.0.1:PORT (reusing
#           the previous session), sends a request head, reads to the end
#           and prints "CONN <version> alpn=<name|none> reused=<0|1>".
# Both print "READY" once they are ready; errors print "ERROR ...".

import argparse, socket, ssl, sys

p = argparse.ArgumentParser()
p.add_argument("mode", choices=["server", "client"])
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--cafile")
p.add_argument("--servername", default="localhost")
p.add_argument("--alpn", default="", help="comma-separated protocol list")
p.add_argument("--tls", choices=["1.2", "1.3"])
p.add_argument("--count", type=int, default=1)
a = p.parse_args()


def say(*words):
    print(*words, flush=True)


def alpn_of(s):
    return s.selected_alpn_protocol() or "none"


def setup(ctx):
    if a.alpn:
        ctx.set_alpn_protocols(a.alpn.split(","))
    if a.tls:
        v = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[a.tls]
        ctx.minimum_version = ctx.maximum_version = v


def server():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    setup(ctx)
    sni = {}

    def on_sni(sock, name, _ctx):
        sni[id(sock)] = name

    ctx.sni_callback = on_sni
    srv = socket.create_server(("127.0.0.1", a.port), backlog=16)
    say("READY")
    while True:
        raw, _ = srv.accept()
        raw.settimeout(20)
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                head = b""
                while b"\r\n\r\n" not in head and b"\n\n" not in head:
                    data = s.recv(4096)
                    if not data:
                        break
                    head += data
                say("CONN", s.version(), "alpn=" + alpn_of(s),
                    "reused=%d" % s.session_reused,
                    "sni=" + (sni.pop(id(s), None) or "none"))
                body = b"python page\n"
                s.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(body), body))
                try:
                    s.unwrap()
                except (OSError, ValueError):
                    pass
        except Exception as e:
            say("ERROR", type(e).__name__, e)
        finally:
            raw.close()


def client():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(a.cafile)
    setup(ctx)
    session = None
    say("READY")
    for _ in range(a.count):
        try:
            with socket.create_connection(("127.0.0.1", a.port), timeout=20) as raw:
                with ctx.wrap_socket(raw, server_hostname=a.servername,
                                     session=session) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    page = b""
                    while True:
                        data = s.recv(65536)
                        if not data:
                            break
                        page += data
                    say("CONN", s.version(), "alpn=" + alpn_of(s),
                        "reused=%d" % s.session_reused)
                    session = s.session
        except Exception as e:
            say("ERROR", type(e).__name__, e)
            sys.exit(1)


server() if a.mode == "server" else client()
