"""Opens many TLS connections to one server at once and holds them all.

Every connection first completes its handshake; only when all are up does
each send "hello N" and wait for the line "echo hello N".  Then all close.
Prints one line per failure ("FAIL N <reason>") and a last line
"DONE open=<handshakes> ok=<replies> failed=<failures>".

Usage: ev-scale.py PORT CAFILE COUNT
"""

import asyncio, ssl, sys

port, cafile, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


async def main():
    ctx = ssl.create_default_context(cafile=cafile)
    failures = []

    async def connect(i):
        try:
            return await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="localhost"), 60)
        except Exception as e:
            failures.append((i, "connect: %s %s" % (type(e).__name__, e)))
            return None

    conns = await asyncio.gather(*(connect(i) for i in range(count)))
    opened = sum(1 for c in conns if c is not None)

    async def talk(i, conn):
        reader, writer = conn
        try:
            writer.write(b"hello %d\n" % i)
            await writer.drain()
            line = await asyncio.wait_for(reader.readline(), 60)
            if line != b"echo hello %d\n" % i:
                failures.append((i, "reply %r" % line))
                return 0
            return 1
        except Exception as e:
            failures.append((i, "talk: %s %s" % (type(e).__name__, e)))
            return 0

    ok = sum(await asyncio.gather(*(talk(i, c) for i, c in enumerate(conns) if c is not None)))
    for c in conns:
        if c is not None:
            c[1].close()
    for c in conns:
        if c is not None:
            try:
                await asyncio.wait_for(c[1].wait_closed(), 10)
            except Exception:
                pass
    for i, why in sorted(failures)[:20]:
        print("FAIL", i, why, flush=True)
    print("DONE open=%d ok=%d failed=%d" % (opened, ok, len(failures)), flush=True)


asyncio.run(main())
