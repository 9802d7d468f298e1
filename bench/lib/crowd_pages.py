#!/usr/bin/env python3
# The people and clients of the crowds of bench/outbound.sh, section (g):
#
#   crowd_pages.py people DATABASE DATA-KEY FIRST COUNT FEEDS ADDRESS-PATTERN
#       COUNT people (pessoaFIRST.. pessoaFIRST+COUNT-1) stored straight in the server's database,
#       each signed in and with FEEDS feeds at ADDRESS-PATTERN ("{i}" the person, "{k}" the feed),
#       sealed as the add form seals them; prints one session token a line.
#   crowd_pages.py crowd PORT STATUS-FILE MODE CLIENTS SESSION-FILE [FORWARDED]
#       for each session token of SESSION-FILE, CLIENTS connections, each from the loopback
#       address of its person (127.88.x.y), open the person's agenda a new week at a time, without
#       pause, until killed: MODE "wait" reads each page whole before asking the next; MODE
#       "abandon" closes each connection 50 ms after sending its request, unanswered, and opens a
#       new one. With FORWARDED (a pattern, "{i}" the person's number from 1), each request names
#       that client in X-Forwarded-For, for a server that trusts loopback as its proxy. Writes the
#       answers by status and the requests sent to STATUS-FILE as JSON every half second.
#   crowd_pages.py bystander PORT SESSION PAGES FIRST-WEEK TEXT
#       the person of SESSION opens PAGES new weeks of her agenda one after another, each on a new
#       connection, giving each 30 s at most; prints "p50 p99 shown" (seconds, and the pages that
#       showed TEXT).
import asyncio
import base64
import datetime
import hashlib
import json
import os
import sqlite3
import sys
import time
import uuid

from answers import read_answer

WEEK0 = datetime.date(2031, 1, 5)


def week(n):
    # Weeks wrap before the calendar's last year: a crowd of 800 people, a thousand weeks apart.
    return (WEEK0 + datetime.timedelta(days=7 * (n % 300000))).isoformat()


def address_of(i):
    return f"127.88.{i // 250}.{i % 250 + 1}"


def people(database, key, first, count, feeds, pattern):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    aead = AESGCM(base64.b64decode(key))
    db = sqlite3.connect(database, timeout=60)
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = lambda t: t.strftime("%Y-%m-%dT%H:%M:%S.000Z")
    for i in range(first, first + count):
        uid = f"crowd-{i}"
        token = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
        db.execute("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
                   "VALUES (?, ?, 'Pessoa', 'h', 'America/Sao_Paulo', ?)", (uid, f"pessoa{i}@example.com", stamp(now)))
        db.execute("INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
                   (hashlib.sha256(token.encode()).hexdigest(), uid, f"csrf-{i}", stamp(now),
                    stamp(now + datetime.timedelta(days=1))))
        for k in range(feeds):
            cid = str(uuid.uuid4())
            nonce = os.urandom(12)
            address = pattern.format(i=i, k=k).encode()
            sealed = nonce + aead.encrypt(nonce, address, f"calendar-connection:{cid}:address".encode())
            db.execute("INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
                       "VALUES (?, ?, 'ics', ?, 4, ?, '2026-01-01T00:00:00.000Z')", (cid, uid, f"Feed {k}", sealed))
        print(token)
    db.commit()


def request(session, n, forwarded=None):
    via = f"X-Forwarded-For: {forwarded}\r\n" if forwarded else ""
    return (f"GET /calendar?view=week&date={week(n)} HTTP/1.1\r\nHost: bench\r\n{via}"
            f"Cookie: tr_session={session}\r\n\r\n").encode()


async def crowd(port, status_file, mode, clients, session_file, forwarded=None):
    with open(session_file) as f:
        sessions = [line.strip() for line in f if line.strip()]
    counts = {"sent": 0}

    def count(what):
        counts[what] = counts.get(what, 0) + 1

    async def report():
        while True:
            with open(status_file + ".tmp", "w") as f:
                json.dump(counts, f)
            os.replace(status_file + ".tmp", status_file)
            await asyncio.sleep(0.5)

    async def client(i, session, c):
        n = 1000 + i * 1000 + c * 500
        reader = writer = None
        while True:
            n += 1
            try:
                if writer is None:
                    reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=(address_of(i), 0))
                writer.write(request(session, n, forwarded.format(i=i + 1) if forwarded else None))
                count("sent")
                if mode == "abandon":
                    await asyncio.sleep(0.05)
                    writer.close()
                    writer = None
                    continue
                status, _, closing = await read_answer(reader)
                count(status)
                if closing:
                    writer.close()
                    writer = None
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                count("closed")
                if writer is not None:
                    writer.close()
                writer = None
                await asyncio.sleep(0.05)

    asyncio.get_running_loop().create_task(report())
    await asyncio.gather(*(client(i, s, c) for i, s in enumerate(sessions) for c in range(clients)))


async def bystander(port, session, pages, first, text):
    took, shown = [], 0
    for n in range(first, first + pages):
        began = time.monotonic()
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, local_addr=("127.88.250.1", 0))
            writer.write(request(session, n))
            _, body, _ = await asyncio.wait_for(read_answer(reader), 30)
            writer.close()
            shown += text.encode() in body
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            pass
        took.append(time.monotonic() - began)
    took.sort()
    print(f"{took[(len(took) - 1) // 2]:.3f} {took[min(len(took) - 1, (len(took) * 99) // 100)]:.3f} {shown}")


def main():
    what, args = sys.argv[1], sys.argv[2:]
    if what == "people":
        people(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), args[5])
    elif what == "crowd":
        asyncio.run(crowd(int(args[0]), args[1], args[2], int(args[3]), args[4], args[5] if len(args) > 5 else None))
    elif what == "bystander":
        asyncio.run(bystander(int(args[0]), args[1], int(args[2]), int(args[3]), args[4]))
    else:
        sys.exit(f"crowd_pages.py: no such command {what}")


if __name__ == "__main__":
    main()
