# Calendar feeds for the outbound benchmarks, on free loopback ports: plain HTTP, and TLS when a
# certificate and its key are given (python3 outbound_peer.py [CERT KEY]). Prints "HTTP-PORT
# TLS-PORT" (0 without TLS); with PEER_STATUS set to a file, writes there the TLS connections
# taken so far, each a handshake begun. Paths:
#   /live/...    a feed with one daily event, at once;
#   /silent/...  takes the request and never answers, the connection left open;
#   /late/MS/... a feed with one daily event, after MS milliseconds;
#   /big/...     a feed of 7.9 MB of single events, at once;
#   /medium/...  the same, 1 MB.
import asyncio, os, ssl, sys

FEED = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20240101T120000Z\r\n"
        b"DTEND:20240101T130000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")


def big_feed(megabytes):
    size = int(megabytes * 1000 * 1000)
    parts = [b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Tallyroom//Bench//PT\r\n"]
    total, n = len(parts[0]), 0
    while total < size - 300:
        day = n % 3650
        year, rest = 2015 + day // 365, day % 365
        month, mday = 1 + rest // 31 % 12, 1 + rest % 28
        event = (f"BEGIN:VEVENT\r\nUID:big-{n}@bench\r\nDTSTAMP:20240101T000000Z\r\n"
                 f"DTSTART:{year:04}{month:02}{mday:02}T{n % 24:02}0000Z\r\n"
                 f"DTEND:{year:04}{month:02}{mday:02}T{n % 24:02}3000Z\r\n"
                 f"SUMMARY:Reunião número {n} do grande calendário\r\n"
                 f"DESCRIPTION:Uma descrição que ocupa espaço como as de verdade ocupam.\r\nEND:VEVENT\r\n").encode()
        parts.append(event)
        total += len(event)
        n += 1
    parts.append(b"END:VCALENDAR\r\n")
    return b"".join(parts)


BIG = big_feed(7.9)
MEDIUM = big_feed(1)
CONTEXT = None
handshakes = 0
held = set()  # the silent requests' tasks, kept from the garbage collector, which would end them


async def serve_tls(reader, writer):
    global handshakes
    handshakes += 1
    status = os.environ.get("PEER_STATUS")
    if status:
        with open(status + ".new", "w") as f:
            f.write(f"{handshakes}\n")
        os.replace(status + ".new", status)
    try:
        await writer.start_tls(CONTEXT)
    except (ConnectionError, ssl.SSLError, OSError):
        writer.close()
        return
    await serve(reader, writer)


async def serve(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError, OSError):
        writer.close()
        return
    path = head.split(b" ")[1]
    if path.startswith(b"/silent/"):
        held.add(asyncio.current_task())
        await asyncio.Event().wait()
    if path.startswith(b"/late/"):
        await asyncio.sleep(int(path.split(b"/")[2]) / 1000)
    body = BIG if path.startswith(b"/big/") else MEDIUM if path.startswith(b"/medium/") else FEED
    try:
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body))
        writer.write(body)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    writer.close()


async def main():
    plain = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    global CONTEXT
    tls_port = 0
    if len(sys.argv) == 3:
        CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        CONTEXT.load_cert_chain(sys.argv[1], sys.argv[2])
        secure = await asyncio.start_server(serve_tls, "127.0.0.1", 0, backlog=4096)
        tls_port = secure.sockets[0].getsockname()[1]
    print(plain.sockets[0].getsockname()[1], tls_port, flush=True)
    await asyncio.Event().wait()


asyncio.run(main())
