# The clients of bench/bystanders.sh, each from source addresses of its own (the script runs in a
# network namespace where 10.77.0.0/16 and fd77::/32 are local):
#
#   bystanders.py junk PORT STATUS-FILE CONNECTIONS ADDRESS...
#       from each address, CONNECTIONS keep-alive connections post junk logins (new e-mails, a
#       wrong password) two at a time, without pause; writes the answers counted by status
#       ("closed" for a connection that ended without an answer) to STATUS-FILE as JSON every
#       half second.
#   bystanders.py pages PORT STATUS-FILE COOKIES PATH N ADDRESS
#       for each session cookie of COOKIES (separated by commas), N connections from ADDRESS each
#       send one GET of PATH with it at once, and wait for the answer; counts as above, and
#       "waiting".
#   bystanders.py person PORT ADDRESS COOKIE EMAIL PASSWORD DEVICE ROUNDS LOGINS
#       a person, ROUNDS times the home page and /health signed in, and LOGINS times a login with
#       the device cookie of her last login and one from a new device (no cookie, a new address
#       each time); prints a line for each: the p50 and longest seconds, and the answers by status.
#   bystanders.py paced PORT STATUS-FILE RATE ADDRESS...
#       RATE junk logins a second in all, each on a connection of its own from the next address in
#       turn (each address within its own limits), without waiting for the answers; counts as junk.
#   bystanders.py churn PORT STATUS-FILE NETWORKS
#       from each of NETWORKS IPv6 /48s (fd77:0:N::/48, N from 0x100), one junk login at a time, each
#       on a connection of its own from a fresh /64 of the /48, the next sent as soon as the last is
#       answered; counts as junk.
#   bystanders.py cookies PORT STATUS-FILE CONNECTIONS FILE
#       for each line "ADDRESS EMAIL COOKIE" of FILE, CONNECTIONS keep-alive connections from ADDRESS
#       post logins to EMAIL with a wrong password and the device cookie, one after another without
#       pause; counts as junk.
#   bystanders.py newcomers PORT N FIRST-ADDRESS-PREFIX
#       N logins of new people, one after another, each from an address of its own (the prefix and
#       1 to N) for an e-mail without an account; prints the answers and the p50 and longest seconds.
#   bystanders.py returning PORT FILE
#       for each line "ADDRESS EMAIL PASSWORD COOKIE" of FILE, one login with the device cookie, one
#       after another; prints as newcomers.
#   bystanders.py burst PORT N PID DELAY ADDRESS...
#       N connections, from the addresses in turn, each sending a whole request for the login page
#       at once; DELAY seconds after the first, SIGINT to PID; prints the answers by status ("none":
#       closed without a byte; "refused": no connection).
#   bystanders.py office PORT FILE PATH
#       for each line "ADDRESS COOKIE" of FILE, at once, a GET of PATH with that session cookie on a
#       connection of its own from ADDRESS; prints the answers and the p50, p99 and longest seconds.
#   bystanders.py neighbour PORT ADDRESS COOKIE N
#       N of the person's pages (her home, settings, people, search, tasks, decisions, in turn), one
#       after another, each on a connection of its own from ADDRESS; prints as office.
#   bystanders.py says STATUS-FILE
#       the counts of a status file as "status×count …".
import asyncio
import json
import os
import sys
import time

from answers import read_answer


async def connect(port, address):
    return await asyncio.open_connection("fd77::1" if ":" in address else "10.77.0.1", port,
                                         local_addr=(address, 0))


def write_status(path, counts):
    with open(path + ".tmp", "w") as f:
        json.dump(counts, f)
    os.replace(path + ".tmp", path)


async def report(path, counts):
    while True:
        write_status(path, counts)
        await asyncio.sleep(0.5)


def junk_post(serial, extra=b"", email=None, password=b"not-the-password"):
    email = (email or f"junk{serial}@example.com").replace("@", "%40").encode()
    body = b"email=%s&password=%s" % (email, password)
    return (b"POST /login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/x-www-form-urlencoded\r\n" + extra +
            b"Content-Length: %d\r\n\r\n%s" % (len(body), body))


async def connect_counted(port, address, counts):
    """A connection from ADDRESS, or None (counted as refused, after half a second) when the
    server refused it."""
    try:
        return await connect(port, address)
    except OSError:
        counts["refused"] = counts.get("refused", 0) + 1
        await asyncio.sleep(0.5)
        return None


async def keep_posting(port, address, counts, posts, answers):
    """From ADDRESS, a keep-alive connection sends posts() and reads as many answers, again and
    again; one the server closes is opened again."""
    while True:
        connection = await connect_counted(port, address, counts)
        if connection is None:
            continue
        reader, writer = connection
        try:
            closing = False
            while not closing:
                writer.write(posts())
                for _ in range(answers):
                    status, _, closing = await read_answer(reader)
                    counts[status] = counts.get(status, 0) + 1
                    if closing:
                        break
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            counts["closed"] = counts.get("closed", 0) + 1
        writer.close()


async def junk(port, status_file, per_address, addresses):
    counts = {}
    serial = 0

    def two_posts():
        nonlocal serial
        serial += 2
        return junk_post(serial - 1) + junk_post(serial)

    asyncio.get_running_loop().create_task(report(status_file, counts))
    await asyncio.gather(*(keep_posting(port, a, counts, two_posts, 2) for a in addresses for _ in range(per_address)))


async def pages(port, status_file, cookies_, path, n, address):
    counts = {"waiting": 0}

    async def page(cookie):
        try:
            reader, writer = await connect(port, address)
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
            return
        writer.write(f"GET {path} HTTP/1.1\r\nHost: bench\r\nCookie: tr_session={cookie}\r\n\r\n".encode())
        counts["waiting"] += 1
        try:
            status, _, _ = await read_answer(reader)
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
    await asyncio.gather(*(page(cookie) for cookie in cookies_.split(",") for _ in range(n)))


async def timed(port, source, request, entry):
    """Sends the request on a connection of its own from SOURCE; notes its answer's status and
    seconds in ENTRY."""
    start = time.monotonic()
    try:
        reader, writer = await connect(port, source)
        writer.write(request)
        status, _, _ = await read_answer(reader)
        writer.close()
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        status = "closed"
    entry["statuses"][status] = entry["statuses"].get(status, 0) + 1
    entry["seconds"].append(time.monotonic() - start)


def timing(entry):
    s = sorted(entry["seconds"])
    answers = " ".join(f"{status}×{n}" for status, n in sorted(entry["statuses"].items()))
    p99 = s[min(len(s) - 1, (99 * len(s) + 99) // 100 - 1)]
    return f"p50 {s[(len(s) - 1) // 2]:7.3f} s   p99 {p99:7.3f} s   max {s[-1]:7.3f} s   {answers}"


async def person(port, address, cookie, email, password, device, rounds, logins):
    seen = {}

    async def once(name, request, source=address):
        await timed(port, source, request, seen.setdefault(name, {"statuses": {}, "seconds": []}))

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
        print(f"    {name:<20} {timing(entry)}")


async def post_once(connection, request, counts):
    """Sends REQUEST on CONNECTION (one that closes after its answer), counts the answer's status
    ("closed" when there was none) and closes it."""
    reader, writer = connection
    try:
        writer.write(request)
        status, _, _ = await read_answer(reader)
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
        status = "closed"
    counts[status] = counts.get(status, 0) + 1
    writer.close()


async def paced(port, status_file, rate, addresses):
    counts = {}

    async def one(serial, address):
        try:
            connection = await connect(port, address)
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
            return
        await post_once(connection, junk_post(serial, b"Connection: close\r\n"), counts)

    asyncio.get_running_loop().create_task(report(status_file, counts))
    start = time.monotonic()
    serial = 0
    # The loop holds its tasks weakly: those under way are kept here until they end.
    under_way = set()
    while True:
        due = start + serial / rate
        await asyncio.sleep(max(0.0, due - time.monotonic()))
        task = asyncio.get_running_loop().create_task(one(serial, addresses[serial % len(addresses)]))
        under_way.add(task)
        task.add_done_callback(under_way.discard)
        serial += 1


async def churn(port, status_file, networks):
    counts = {}

    async def network(n):
        for i in range(1, 1 << 16):
            connection = await connect_counted(port, f"fd77:0:{n + 0x100:x}:{i:x}::1", counts)
            if connection is not None:
                await post_once(connection, junk_post(n * 65536 + i, b"Connection: close\r\n", f"churn{n}-{i}@example.com"),
                                counts)

    asyncio.get_running_loop().create_task(report(status_file, counts))
    await asyncio.gather(*(network(n) for n in range(networks)))


async def cookies(port, status_file, per_line, path):
    counts = {}
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]

    def post_of(email, cookie):
        extra = f"Cookie: tr_device={cookie}\r\n".encode()
        return lambda: junk_post(0, extra, email)

    asyncio.get_running_loop().create_task(report(status_file, counts))
    await asyncio.gather(*(keep_posting(port, address, counts, post_of(email, cookie), 1)
                           for address, email, cookie in lines for _ in range(per_line)))


async def timed_logins(port, logins):
    seen = {"statuses": {}, "seconds": []}
    for address, request in logins:
        await timed(port, address, request, seen)
    print(timing(seen))


async def newcomers(port, n, prefix):
    await timed_logins(port, [(f"{prefix}{i + 1}", junk_post(0, b"Connection: close\r\n", f"newcomer{i}@example.com"))
                              for i in range(n)])


async def returning(port, path):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    await timed_logins(port, [(address, junk_post(0, f"Connection: close\r\nCookie: tr_device={cookie}\r\n".encode(),
                                                  email, password.encode()))
                              for address, email, password, cookie in lines])


async def burst(port, n, pid, delay, addresses):
    counts = {}

    async def one(i):
        try:
            reader, writer = await connect(port, addresses[i % len(addresses)])
        except OSError:
            counts["refused"] = counts.get("refused", 0) + 1
            return
        writer.write(b"GET /login HTTP/1.1\r\nHost: bench\r\n\r\n")
        try:
            status, _, _ = await read_answer(reader)
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError):
            status = "none"
        counts[status] = counts.get(status, 0) + 1
        writer.close()

    async def interrupt():
        await asyncio.sleep(delay)
        os.kill(pid, 2)

    tasks = [asyncio.get_running_loop().create_task(interrupt())]
    tasks += [asyncio.get_running_loop().create_task(one(i)) for i in range(n)]
    await asyncio.gather(*tasks)
    print(" ".join(f"{status}×{count}" for status, count in sorted(counts.items())))


async def office(port, path, target):
    with open(path) as f:
        lines = [line.split() for line in f if line.strip()]
    seen = {"statuses": {}, "seconds": []}
    await asyncio.gather(*(timed(port, address, f"GET {target} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                                                f"Cookie: tr_session={cookie}\r\n\r\n".encode(), seen)
                           for address, cookie in lines))
    print(timing(seen))


async def neighbour(port, address, cookie, n):
    paths = ["/", "/settings", "/people", "/search?q=ata", "/actions", "/decisions"]
    seen = {"statuses": {}, "seconds": []}
    for i in range(n):
        await timed(port, address, f"GET {paths[i % len(paths)]} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
                                   f"Cookie: tr_session={cookie}\r\n\r\n".encode(), seen)
    print(timing(seen))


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
    elif what == "paced":
        asyncio.run(paced(port, sys.argv[3], float(sys.argv[4]), sys.argv[5:]))
    elif what == "churn":
        asyncio.run(churn(port, sys.argv[3], int(sys.argv[4])))
    elif what == "cookies":
        asyncio.run(cookies(port, sys.argv[3], int(sys.argv[4]), sys.argv[5]))
    elif what == "newcomers":
        asyncio.run(newcomers(port, int(sys.argv[3]), sys.argv[4]))
    elif what == "returning":
        asyncio.run(returning(port, sys.argv[3]))
    elif what == "burst":
        asyncio.run(burst(port, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6:]))
    elif what == "office":
        asyncio.run(office(port, sys.argv[3], sys.argv[4]))
    elif what == "neighbour":
        asyncio.run(neighbour(port, sys.argv[3], sys.argv[4], int(sys.argv[5])))
    elif what == "person":
        asyncio.run(person(port, sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7], int(sys.argv[8]),
                           int(sys.argv[9])))


main()
