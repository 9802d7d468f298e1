# What the benchmark clients share of reading HTTP/1.1 answers.
import asyncio


async def read_answer(reader: asyncio.StreamReader):
    """Reads one answer framed by its Content-Length: its status, its body, and whether the server
    closes the connection after it."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ")[1].decode()
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    body = await reader.readexactly(length)
    return status, body, b"connection: close" in head.lower()
