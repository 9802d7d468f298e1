#!/usr/bin/env python3
"""A name server for the benchmarks, on 127.0.0.1, UDP and TCP on one free port (printed first).

The server under test asks it (TALLYROOM_NAME_SERVERS=127.0.0.1:PORT). What a name answers is
written in its first label:

  wait<ms>.<anything>   127.0.0.1 (no IPv6 address) after <ms> milliseconds
  fail<ms>.<anything>   a server failure after <ms> milliseconds
  hang.<anything>       nothing, ever: the query is taken and never answered

Any other name does not exist (NXDOMAIN, at once).
"""
import asyncio
import heapq
import re
import select
import socket
import struct
import sys
import threading
import time

RULE = re.compile(rb"^(wait|fail)(\d+)$")


def question(query):
    """The question's name (lower case, as bytes), its type, and where it ends."""
    labels, at = [], 12
    while at < len(query):
        n = query[at]
        at += 1
        if n == 0:
            break
        labels.append(query[at:at + n].lower())
        at += n
    qtype = struct.unpack("!H", query[at:at + 2])[0]
    return labels, qtype, at + 4


def answer(query):
    """(delay in seconds, answer bytes), or None when the query is never answered."""
    if len(query) < 12:
        return None
    labels, qtype, end = question(query)
    first = labels[0] if labels else b""
    if first == b"hang":
        return None
    rule = RULE.match(first)
    rcode, records, delay = 3, [], 0.0
    if rule:
        delay = int(rule.group(2)) / 1000
        if rule.group(1) == b"wait":
            rcode = 0
            if qtype == 1:
                records.append(struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton("127.0.0.1"))
        else:
            rcode = 2
    flags = 0x8080 | (struct.unpack("!H", query[2:4])[0] & 0x0100) | rcode
    header = query[:2] + struct.pack("!HHHHH", flags, 1, len(records), 0, 0)
    return delay, header + query[12:end] + b"".join(records)


def serve_udp(sock):
    """Answers the queries over UDP on a thread of its own, as fast as they come: those answered at
    once straight away, the others when their time comes (an asyncio loop took longer over each
    datagram than the server under test took to send them, and dropped them)."""
    due, order = [], 0
    while True:
        wait = max(0.0, due[0][0] - time.monotonic()) if due else None
        ready, _, _ = select.select([sock], [], [], wait)
        now = time.monotonic()
        while due and due[0][0] <= now:
            _, _, data, addr = heapq.heappop(due)
            sock.sendto(data, addr)
        for _ in range(256 if ready else 0):
            try:
                query, addr = sock.recvfrom(1500)
            except BlockingIOError:
                break
            found = answer(query)
            if not found:
                continue
            if found[0] <= 0:
                sock.sendto(found[1], addr)
            else:
                heapq.heappush(due, (now + found[0], order, found[1], addr))
                order += 1


async def tcp_client(reader, writer):
    try:
        while True:
            size = struct.unpack("!H", await reader.readexactly(2))[0]
            found = answer(await reader.readexactly(size))
            if found:
                await asyncio.sleep(found[0])
                writer.write(struct.pack("!H", len(found[1])) + found[1])
                await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        writer.close()


async def main():
    tcp = await asyncio.start_server(tcp_client, "127.0.0.1", 0)
    port = tcp.sockets[0].getsockname()[1]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # As a name server's: a burst of queries waits in the socket rather than being dropped (the
    # system may grant less).
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * 1024 * 1024)
    udp.bind(("127.0.0.1", port))
    udp.setblocking(False)
    threading.Thread(target=serve_udp, args=(udp,), daemon=True).start()
    print(port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
