# A calendar feed peer on a free loopback port, which it prints: a path under /live/ always
# answers with a daily event, one under /late/ too but after 2 s; one under /never/ never answers
# (for feeds stored without the add form); any other path answers once (the add form's check), then
# holds every request open without a word.
import asyncio

FEED = (b"BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART:20240101T120000Z\r\n"
        b"DTEND:20240101T130000Z\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Ensaio do coral\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
answered = set()


async def serve(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
        writer.close()
        return
    path = head.split(b" ")[1]
    if path.startswith(b"/late/"):
        await asyncio.sleep(2)
    if path.startswith((b"/live/", b"/late/")) or (not path.startswith(b"/never/") and path not in answered):
        answered.add(path)
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/calendar\r\nConnection: close\r\n"
                     b"Content-Length: %d\r\n\r\n%s" % (len(FEED), FEED))
        await writer.drain()
        writer.close()
        return
    await asyncio.Event().wait()  # silent, the connection left open


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=4096)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
