"""Opens many TLS connections to one server at once and holds them all.

Every connection first completes its handshake; only when all are up does
each send "hello N" and wait for the line "echo hello N".  Then all close.
Prints one line per failure ("FAIL N <reason>") and a last line
"DONE open=<handshakes> ok=<replies> failed=<failures>".

With HOLD, the connections are opened one after another; with "before", it prints "OPEN <handshakes>" once all are up and
waits for a line on its standard input before they talk; with "after", it
prints "TALKED <replies>" once all have had their answer and waits for a
line before they close.

Usage: ev-scale.py PORT CAFILE COUNT ?HOLD?
"""

import asyncio, ssl, sys

port, cafile, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
hold = sys.argv[4] if len(sys.argv) > 4 else ""


async def wait_for_line(what, n):
    print(what, n, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)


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

    if hold:
        # One handshake at a time: what the server holds is then what its idle connections keep.
        conns = [await connect(i) for i in range(count)]
    else:
        conns = await asyncio.gather(*(connect(i) for i in range(count)))
    opened = sum(1 for c in conns if c is not None)
    if hold == "before":
        await wait_for_line("OPEN", opened)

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
    if hold == "after":
        await wait_for_line("TALKED", ok)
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
