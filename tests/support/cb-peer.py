# cb-peer.py --
#
#	A TLS server for the callback tests: after each handshake it sends
#	LINES numbered lines (then closes the connection if --close), or else
#	echoes what it reads. A connection idle for IDLE seconds is dropped, so
#	that a client whose layer a callback removed never waits long. With
#	--client it is a client instead: it presents --cert/--key, sends one
#	line and prints the reply ("REPLY ...") or why it failed ("FAILED ...").
import argparse, socket, ssl, sys, threading

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--client", action="store_true")
p.add_argument("--cafile")
p.add_argument("--lines", type=int, default=0)
p.add_argument("--close", action="store_true")
p.add_argument("--tickets", type=int, default=0)
p.add_argument("--idle", type=float, default=2.0)
a = p.parse_args()

if a.client:
    ctx = ssl.create_default_context(cafile=a.cafile)
    if a.cert:
        ctx.load_cert_chain(a.cert, a.key)
    try:
        with socket.create_connection(("127.0.0.1", a.port), timeout=a.idle) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"from python\n")
                print("REPLY", s.recv(4096).decode().strip(), flush=True)
    except (ssl.SSLError, OSError) as e:
        print("FAILED", type(e).__name__, flush=True)
    sys.exit(0)

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)
# Without tickets every connection runs a full handshake with a certificate check.
ctx.num_tickets = a.tickets


def serve(raw):
    raw.settimeout(a.idle)
    try:
        with ctx.wrap_socket(raw, server_side=True) as s:
            if a.lines:
                s.sendall(b"".join(b"line %d\n" % i for i in range(a.lines)))
                if a.close:
                    s.unwrap()
                    return
            while True:
                data = s.recv(65536)
                if not data:
                    break
                s.sendall(data)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        raw.close()


srv = socket.create_server(("127.0.0.1", a.port), backlog=16)
print("READY", flush=True)
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
