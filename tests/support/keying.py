"""Independent computations of exported keying material and its uses.

  keying.py tls13 KEYLOG HASH LABEL LENGTH [CONTEXT-HEX]
      The TLS 1.3 exporter (RFC 8446 section 7.5) from the EXPORTER_SECRET
      line of an NSS key log; without CONTEXT-HEX the empty context, as
      the RFC defines the absent one. Prints hex.
  keying.py scram CLIENT-CBIND-HEX SERVER-CBIND-HEX
      One SCRAM-SHA-256-PLUS exchange (RFC 5802, RFC 7677, RFC 9266) with
      tls-exporter bindings: the client's final message carries the
      client's binding, the server checks it against its own. Prints
      "ok" or why the server refused.
  keying.py unique-client PORT CAFILE
      Two TLS 1.2 connections, the second resuming the first's session;
      for each a line "tls-unique-hex reused" after one line echoed.
  keying.py noems-server PORT CERT KEY
      A TLS 1.2 server without the extended master secret that answers
      each line with the line.
"""
import base64
import hashlib
import hmac
import socket
import ssl
import struct
import sys


def expand_label(secret, label, context, length, name):
    full = b"tls13 " + label
    info = struct.pack(">H", length) + bytes([len(full)]) + full + bytes([len(context)]) + context
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(secret, block + info + bytes([counter]), name).digest()
        out += block
        counter += 1
    return out[:length]


def tls13(keylog, name, label, length, context):
    secret = None
    with open(keylog) as f:
        for line in f:
            words = line.split()
            if len(words) == 3 and words[0] == "EXPORTER_SECRET":
                secret = bytes.fromhex(words[2])
    if secret is None:
        raise SystemExit("no EXPORTER_SECRET in " + keylog)
    size = hashlib.new(name).digest_size
    derived = expand_label(secret, label.encode(), hashlib.new(name, b"").digest(), size, name)
    return expand_label(derived, b"exporter", hashlib.new(name, context).digest(), length, name)


def scram(client_cbind, server_cbind):
    password, salt, rounds = b"pencil", b"sealix-salt", 4096
    gs2 = b"p=tls-exporter,,"
    client_first_bare = b"n=user,r=clientnonce"
    server_first = b"r=clientnonceservernonce,s=" + base64.b64encode(salt) + b",i=%d" % rounds

    def final_without_proof(cbind):
        return b"c=" + base64.b64encode(gs2 + cbind) + b",r=clientnonceservernonce"

    def proof(cbind):
        salted = hashlib.pbkdf2_hmac("sha256", password, salt, rounds)
        client_key = hmac.new(salted, b"Client Key", "sha256").digest()
        stored = hashlib.sha256(client_key).digest()
        auth = client_first_bare + b"," + server_first + b"," + final_without_proof(cbind)
        signature = hmac.new(stored, auth, "sha256").digest()
        return bytes(a ^ b for a, b in zip(client_key, signature)), stored, salted, auth

    # The client sends its binding and its proof.
    client_proof, _, _, _ = proof(client_cbind)
    sent_c = final_without_proof(client_cbind).split(b",")[0]
    # The server expects its own binding in c= and checks the proof over its own view.
    if sent_c != b"c=" + base64.b64encode(gs2 + server_cbind):
        return "channel binding mismatch"
    _, stored, salted, auth = proof(server_cbind)
    signature = hmac.new(stored, auth, "sha256").digest()
    client_key = bytes(a ^ b for a, b in zip(client_proof, signature))
    if hashlib.sha256(client_key).digest() != stored:
        return "bad proof"
    return "ok"


def noems_server(port, cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # SSL_OP_NO_EXTENDED_MASTER_SECRET, which the module does not name.
    ctx.options |= 0x1
    srv = socket.create_server(("127.0.0.1", port))
    print("READY", flush=True)
    while True:
        raw, _ = srv.accept()
        raw.settimeout(20)
        try:
            with ctx.wrap_socket(raw, server_side=True) as s:
                f = s.makefile("rb")
                for line in f:
                    s.sendall(line)
        except (OSError, ssl.SSLError) as e:
            print("ERROR", e, flush=True)


def unique_client(port, cafile):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(cafile)
    ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    session = None
    for _ in range(2):
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                s.sendall(b"ping\n")
                s.recv(100)
                print(s.get_channel_binding("tls-unique").hex(), int(s.session_reused), flush=True)
                session = s.session


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "tls13":
        context = bytes.fromhex(sys.argv[6]) if len(sys.argv) > 6 else b""
        print(tls13(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), context).hex())
    elif what == "scram":
        print(scram(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])))
    elif what == "unique-client":
        unique_client(int(sys.argv[2]), sys.argv[3])
    elif what == "noems-server":
        noems_server(int(sys.argv[2]), sys.argv[3], sys.argv[4])
