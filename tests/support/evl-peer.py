"""Loopback peers for the event-loop tests.

  silent  plain TCP server: accepts every connection, reads and discards
          what arrives, never writes (a TLS server that never answers).
  greet   TLS server that speaks first: right after its handshake it sends
          "* OK ready", then answers each line with "echo <line>".
  client  TLS client: handshake, one line "hello", prints the answer line
          ("REPLY <line>") or "ERROR <type> <text>".  Bounded by --wait.
"""

import argparse, socket, ssl, sys, threading


def say(*words):
    print(*words, flush=True)


def serve_silent(raw):
    raw.settimeout(120)
    try:
        while raw.recv(65536):
            pass
    except OSError:
        pass
    finally:
        raw.close()


def serve_greet(ctx, raw, addr):
    raw.settimeout(30)
    try:
        with ctx.wrap_socket(raw, server_side=True) as s:
            say("HANDSHAKE", addr[1], s.version())
            s.sendall(b"* OK ready\r\n")
            f = s.makefile("rb")
            for line in f:
                s.sendall(b"echo " + line.rstrip(b"\r\n") + b"\r\n")
            say("EOF", addr[1])
    except Exception as e:
        say("ERROR", addr[1], type(e).__name__, e)
    finally:
        raw.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["silent", "greet", "client"])
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--cafile")
    p.add_argument("--wait", type=float, default=10)
    a = p.parse_args()

    if a.mode == "client":
        ctx = ssl.create_default_context(cafile=a.cafile)
        try:
            with socket.create_connection(("127.0.0.1", a.port), timeout=a.wait) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                    s.sendall(b"hello\n")
                    line = s.makefile("rb").readline()
                    say("REPLY", line.decode().rstrip("\r\n"))
        except Exception as e:
            say("ERROR", type(e).__name__, e)
        return

    srv = socket.create_server(("127.0.0.1", a.port), backlog=64)
    if a.mode == "greet":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
    say("READY")
    while True:
        conn, addr = srv.accept()
        say("ACCEPT", addr[1])
        if a.mode == "silent":
            target, args = serve_silent, (conn,)
        else:
            target, args = serve_greet, (ctx, conn, addr)
        threading.Thread(target=target, args=args, daemon=True).start()


if __name__ == "__main__":
    main()
