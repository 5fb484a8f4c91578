# cb-peer.py --
#
#	A TLS server for the callback tests: after each handshake it sends
#	LINES numbered lines (then closes the connection if --close), or else
#	echoes what it reads. A connection idle for IDLE seconds is dropped, so
#	that a client whose layer a callback removed never waits long.
import argparse, socket, ssl, threading

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--lines", type=int, default=0)
p.add_argument("--close", action="store_true")
p.add_argument("--tickets", type=int, default=0)
p.add_argument("--idle", type=float, default=2.0)
a = p.parse_args()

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
