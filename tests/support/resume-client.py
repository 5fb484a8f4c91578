# resume-client.py --
#
#	A Python ssl client that fetches "/" twice from an HTTPS server on
#	127.0.0.1, the second time offering the session of the first, and
#	prints one line per connection:
#	    CONN n version=V reused=True|False status=<status line>
#	or ERROR n reused=True|False <exception> when a connection fails.
#	--port2 sends the second connection to another port; --keep-going
#	makes the second connection after a failed first one (offering the
#	session that the first one got, if any); the exit code is then 1
#	when either failed. --until makes the second wait until that time
#	(seconds since the epoch) has come;
#	--name2 is the server name that the second one sends.

import argparse, socket, ssl, sys, time

p = argparse.ArgumentParser()
p.add_argument("--port", type=int, required=True)
p.add_argument("--cafile", required=True)
p.add_argument("--cert")
p.add_argument("--key")
p.add_argument("--tls", choices=["1.2", "1.3"])
p.add_argument("--port2", type=int)
p.add_argument("--keep-going", action="store_true")
p.add_argument("--until", type=float, default=0)
p.add_argument("--name2", default="localhost")
a = p.parse_args()

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.load_verify_locations(a.cafile)
if a.cert:
    ctx.load_cert_chain(a.cert, a.key)
if a.tls:
    v = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[a.tls]
    ctx.minimum_version = ctx.maximum_version = v

session = None
failed = False
for n in (1, 2):
    port = a.port2 if n == 2 and a.port2 else a.port
    if n == 2:
        time.sleep(max(0.0, a.until - time.time()))
    reused = False
    s = None
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        s = ctx.wrap_socket(raw, server_hostname=a.name2 if n == 2 else "localhost", session=session)
        reused = s.session_reused
        s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ssl.SSLEOFError:
                break
            if not chunk:
                break
            data += chunk
        status = data.split(b"\r\n", 1)[0].decode("latin-1")
        print("CONN", n, "version=" + str(s.version()),
              "reused=" + str(reused), "status=" + status, flush=True)
    except Exception as e:
        print("ERROR", n, "reused=" + str(reused), type(e).__name__, e, flush=True)
        failed = True
        if not a.keep_going:
            sys.exit(1)
    finally:
        if s is not None:
            # A TLS 1.3 ticket arrives after the handshake: take the
            # session only once the answer has been read (or the
            # connection failed after its handshake).
            if s.session is not None:
                session = s.session
            s.close()
sys.exit(1 if failed else 0)
