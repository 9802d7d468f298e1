# Another account writing beside a benchmark, for bench/http.sh:
#
#   writer.py URL COOKIE CSRF MEETING RATE COUNT-FILE
#       saves the rough notes of MEETING as the person of the session COOKIE (its form token CSRF),
#       RATE times a second on one keep-alive connection, each save a commit of that account, as a
#       person typing in a note does; each answer is read before the next save is sent, and saves
#       that fell behind their time are sent at once (up to a second's). Until SIGTERM; then writes
#       "SAVES FAILED SECONDS" to COUNT-FILE (the saves answered 200, the others, the seconds it ran).
import http.client
import signal
import sys
import time
import urllib.parse


def main():
    url, cookie, csrf, meeting, rate, count_file = sys.argv[1:7]
    target = urllib.parse.urlsplit(url)
    period = 1.0 / float(rate)
    stopping = False

    def stop(*_):
        nonlocal stopping
        stopping = True

    signal.signal(signal.SIGTERM, stop)
    saves = failed = 0
    started = time.monotonic()
    due = started
    conn = http.client.HTTPConnection(target.hostname, target.port, timeout=10)
    headers = {
        "Cookie": "tr_session=" + cookie,
        "Content-Type": "application/x-www-form-urlencoded",
        "Accept": "application/json",
    }
    while not stopping:
        body = urllib.parse.urlencode({"csrf": csrf, "rough_notes": "Pontos da conversa %d" % saves})
        try:
            conn.request("POST", "/meetings/%s/notes" % meeting, body=body, headers=headers)
            answer = conn.getresponse()
            answer.read()
            if answer.status == 200:
                saves += 1
            else:
                failed += 1
        except (OSError, http.client.HTTPException):
            failed += 1
            conn.close()
            conn = http.client.HTTPConnection(target.hostname, target.port, timeout=10)
        due += period
        wait = due - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        elif wait < -1.0:
            due = time.monotonic()
    with open(count_file, "w") as out:
        out.write("%d %d %.2f\n" % (saves, failed, time.monotonic() - started))


main()
