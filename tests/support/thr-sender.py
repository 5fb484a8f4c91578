# A TLS server that, on every connection, sends --lines numbered lines
# and then ends the session with its closing alert: a reader must see all
# of them and then end of file. Prints READY once it listens, and one
# "SENT port count" or "ERROR port ..." line per connection.
import argparse, socket, ssl, threading

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cert", required=True)
p.add_argument("--key", required=True)
p.add_argument("--lines", type=int, default=20000)
a = p.parse_args()

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(a.cert, a.key)

def serve(raw, addr):
    raw.settimeout(30)
    try:
        with ctx.wrap_socket(raw, server_side=True) as s:
            block = []
            for i in range(a.lines):
                block.append("line %08d of the sender\n" % i)
                if len(block) == 500:
                    s.sendall("".join(block).encode())
                    block = []
            s.sendall("".join(block).encode())
            try:
                s.unwrap()
            except (OSError, ValueError):
                pass
            print("SENT", addr[1], a.lines, flush=True)
    except Exception as e:
        print("ERROR", addr[1], type(e).__name__, e, flush=True)
    finally:
        raw.close()

srv = socket.create_server(("127.0.0.1", a.port), backlog=16)
print("READY", flush=True)
while True:
    conn, addr = srv.accept()
    threading.Thread(target=serve, args=(conn, addr), daemon=True).start()
