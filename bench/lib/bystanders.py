# The clients of bench/bystanders.sh, each from source addresses of its own (the script runs in a
# network namespace where 10.77.0.0/16 and fd77::/64 are local):
#
#   bystanders.py junk PORT STATUS-FILE CONNECTIONS ADDRESS...
#       from each address, CONNECTIONS keep-alive connections post junk logins (new e-mails, a
#       wrong password) two at a time, without pause; writes the answers counted by status
#       ("closed" for a connection that ended without an answer) to STATUS-FILE as JSON every
#       half second.
#   bystanders.py pages PORT STATUS-FILE COOKIE PATH N ADDRESS
#       N connections from ADDRESS each send one GET of PATH with the session cookie at once, and
#       wait for the answer; counts as above, and "waiting".
#   bystanders.py person PORT ADDRESS COOKIE EMAIL PASSWORD DEVICE ROUNDS LOGINS
#       a person, ROUNDS times the home page and /health signed in, and LOGINS times a login with
#       the device cookie of her last login and one from a new device (no cookie, a new address
#       each time); prints a line for each: the p50 and longest seconds, and the answers by status.
#   bystanders.py says STATUS-FILE
#       the counts of a status file as "status×count …".
import asyncio
import json
import os
import sys
import time


async def connect(port, address):
    return await asyncio.open_connection("fd77::1" if ":" in address else "10.77.0.1", port,
                                         local_addr=(address, 0))


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = head.split(b" ")[1].decode()
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    await reader.readexactly(length)
    return status, b"connection: close" in head.lower()


def write_status(path, counts):
    with open(path + ".tmp", "w") as f:
        json.dump(counts, f)
    os.replace(path + ".tmp", path)


async def report(path, counts):
    while True:
        write_status(path, counts)
        await asyncio.sleep(0.5)


async def junk(port, status_file, per_address, addresses):
    counts = {}
    serial = 0

    async def client(address):
        nonlocal serial
        while True:
            try:
                reader, writer = await connect(port, address)
            except OSError:
                counts["refused"] = counts.get("refused", 0) + 1
                await asyncio.sleep(0.5)
                continue
            try:
                while True:
                    posts = b""
                    for _ in range(2):
                        serial += 1
                        body = f"email=junk{serial}%40example.com&password=not-the-password".encode()
                        posts += (b"POST /login HTTP/1.1\r\nHost: bench\r\n"
                                  b"Content-Type: application/x-www-form-urlencoded\r\n"
                                  b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                    writer.write(posts)
                    closing = False
                    for _ in range(2):
                        status, closing = await read_answer(reader)
                        counts[status] = counts.get(status, 0) + 1
                        if closing:
                            break
                    if closing:
                        break
            except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                counts["closed"] = counts.get("closed", 0) + 1
            writer.close()

    asyncio.get_running_loop().create_task(report(status_file, counts))
    await asyncio.gather(*(client(a) for a in addresses for _ in range(per_address)))


async def pages(port, status_file, cookie, path, n, address):
    counts = {"waiting": 0}

    async def page():
        try:
            reader, writer = await connect(port, address)
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
            return
        writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\nCookie: tr_session={cookie}\r\n\r\n".encode())
        counts["waiting"] += 1
        try:
            status, _ = await read_answer(reader)
        except asyncio.IncompleteReadError as e:
            status = "closed" if not e.partial else "cut"
        except ConnectionResetError:
            status = "reset"
        except (OSError, asyncio.LimitOverrunError):
            status = "closed"
        counts["waiting"] -= 1
        counts[status] = counts.get(status, 0) + 1
        await asyncio.Event().wait()  # the connection stays, as a browser's would

    asyncio.get_running_loop().create_task(report(status_file, counts))
    await asyncio.gather(*(page() for _ in range(n)))


async def person(port, address, cookie, email, password, device, rounds, logins):
    seen = {}

    async def once(name, request, source=address):
        start = time.monotonic()
        try:
            reader, writer = await connect(port, source)
            writer.write(request)
            status, _ = await read_answer(reader)
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            status = "closed"
        entry = seen.setdefault(name, {"statuses": {}, "seconds": []})
        entry["statuses"][status] = entry["statuses"].get(status, 0) + 1
        entry["seconds"].append(time.monotonic() - start)

    body = f"email={email.replace('@', '%40')}&password={password}".encode()
    login = (b"POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n"
             b"Connection: close\r\nContent-Length: %d\r\n" % len(body))
    for r in range(rounds):
        for name, path in (("home", "/"), ("health", "/health")):
            await once(name, f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                             f"Cookie: tr_session={cookie}\r\n\r\n".encode())
        if r < logins:
            await once("login, returning", login + f"Cookie: tr_device={device}\r\n\r\n".encode() + body)
            await once("login, new device", login + b"\r\n" + body, source=f"10.77.210.{r % 250 + 1}")
    for name, entry in seen.items():
        s = sorted(entry["seconds"])
        answers = " ".join(f"{status}×{n}" for status, n in sorted(entry["statuses"].items()))
        print(f"    {name:<20} p50 {s[(len(s) - 1) // 2]:7.3f} s   max {s[-1]:7.3f} s   {answers}")


def says(status_file):
    try:
        with open(status_file) as f:
            counts = json.load(f)
    except (OSError, ValueError):
        print("(nothing yet)")
        return
    print(" ".join(f"{status}×{n}" for status, n in sorted(counts.items())))


def main():
    what = sys.argv[1]
    if what == "says":
        says(sys.argv[2])
        return
    port = int(sys.argv[2])
    if what == "junk":
        asyncio.run(junk(port, sys.argv[3], int(sys.argv[4]), sys.argv[5:]))
    elif what == "pages":
        asyncio.run(pages(port, sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]), sys.argv[7]))
    elif what == "person":
        asyncio.run(person(port, sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], int(sys.argv[8]),
                           int(sys.argv[9])))


main()
