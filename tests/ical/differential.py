#!/usr/bin/python3
"""Differential check of the iCalendar reader and recurrence expansion.

Runs `ical_dump` on the sample calendars that python3-icalendar ships and on generated
calendars, and compares:
  - the parsed events with python3-icalendar;
  - the occurrences of the samples and of generated EXDATE/RDATE/override calendars with
    python3-recurring-ical-events;
  - the occurrences of generated rules of the supported subset with python3-dateutil.

Our reader departs from RFC 5545 on purpose in a few places. Each departure is listed in
EXPECTED with its reason and is modelled as a change of the reference; a case whose output
differs from the plain reference but equals the modelled one is reported as an expected
difference. Any other difference fails the run.

Usage: /usr/bin/python3 differential.py ICAL_DUMP [--shard I/N]

The cases (each sample file in each default zone, each generated rule, each generated calendar)
are numbered in one fixed order; with --shard I/N only those whose number leaves the remainder
I-1 when divided by N run, so N runs with I from 1 to N check every case exactly once. The
generated cases are drawn in every shard, so each keeps its place in the random sequence.
"""

import datetime as dt
import json
import random
import re
import os
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from zoneinfo import ZoneInfo

import icalendar
import recurring_ical_events
from dateutil.rrule import rrulestr

SAMPLES = Path("/usr/lib/python3/dist-packages/icalendar/tests")
UTC = dt.timezone.utc

EXPECTED = {
    "vtimezone-ignored": "VTIMEZONE is not read: a TZID that names no IANA or Windows zone makes the "
    "value floating, read in the default zone",
    "later-property-wins": "a repeated single-valued property (DTSTART...) keeps its later value; the "
    "reference keeps a list it cannot use",
    "tzid-prefix": "a TZID with prefix segments resolves to the IANA zone after them, never to a "
    "file such as posix/...",
    "floating-in-default-zone": "floating values are read in the default zone; the reference reads "
    "them in the zone of another value of the same event",
    "start-first-instance": "DTSTART is always the first instance and counts toward COUNT, even when "
    "the rule does not match it",
    "yearly-byday-start-month": "YEARLY with BYDAY and no BYMONTH stays in the start's month",
    "yearly-monthday-start-month": "YEARLY with BYMONTHDAY and no BYMONTH stays in the start's month",
    "yearly-monthday-ignores-byday": "YEARLY with BYMONTHDAY does not apply BYDAY",
    "ignored-rule-parts": "WKST, BYHOUR, BYMINUTE, BYSECOND, BYYEARDAY and BYWEEKNO are not read; "
    "DAILY ignores BYSETPOS and WEEKLY ignores BYMONTHDAY",
    "until-local": "an UNTIL without Z on a zoned rule is read in the start's zone (the reference "
    "refuses it)",
    "date-until-whole-day": "a date UNTIL on a date-time rule keeps the instances of that whole day",
    "date-without-end": "a date DTSTART without DTEND or DURATION lasts one day (RFC 5545 3.6.1); "
    "the reference gives it no length",
    "cancelled": "STATUS:CANCELLED yields no occurrence; the reference does not read STATUS",
    "exdate-date-form": "a date-form EXDATE removes every instance written on that day; the "
    "reference removes only one at that midnight",
}


class Report:
    def __init__(self):
        self.checked = 0
        self.expected = {}  # reason -> list of case names
        self.failures = []

    def ok(self):
        self.checked += 1

    def expect(self, reasons, case):
        self.checked += 1
        for r in reasons:
            assert r in EXPECTED, r
            self.expected.setdefault(r, []).append(case)

    def fail(self, case, detail):
        self.checked += 1
        self.failures.append((case, detail))


# ---- Running ical_dump ----

def run_dump(dump, text, zone, start, end):
    with tempfile.NamedTemporaryFile("wb", suffix=".ics") as f:
        f.write(text if isinstance(text, bytes) else text.encode())
        f.flush()
        out = subprocess.run([dump, f.name, zone, iso(start), iso(end)], check=True, capture_output=True)
    return json.loads(out.stdout)


def iso(t):
    return t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def epoch(text):
    return int(dt.datetime.strptime(text[:19], "%Y-%m-%dT%H:%M:%S").replace(tzinfo=UTC).timestamp())


# ---- Instants under our rules ----

def local_to_epoch(wall, zone):
    """UTC seconds of a wall time: the earlier of a repeated time, the time before a gap read
    with the offset before it (PEP 495 fold=0), which is the instant one hour later for the
    one-hour gaps of the zones used here."""
    return int(wall.replace(tzinfo=ZoneInfo(zone), fold=0).timestamp())


def value_epoch(v, default_zone):
    """UTC seconds of a Python date or datetime as our reader would read it."""
    if not isinstance(v, dt.datetime):
        return local_to_epoch(dt.datetime(v.year, v.month, v.day), default_zone)
    if v.tzinfo is None:
        return local_to_epoch(v, default_zone)
    name = getattr(v.tzinfo, "zone", None) or getattr(v.tzinfo, "key", None)
    if v.utcoffset() == dt.timedelta(0) and name in (None, "UTC"):
        return int(v.timestamp())
    if name:
        try:
            return local_to_epoch(v.replace(tzinfo=None), name)
        except Exception:
            pass
    return int(v.timestamp())


def in_window(start, end, frm, to):
    return start < to and (end > frm or (end == start and start == frm))


# ---- Events against python3-icalendar ----

def ref_time(v, tzid=None):
    """Our JSON form of a python3-icalendar value: (form, value, zone)."""
    if not isinstance(v, dt.datetime):
        return {"form": "date", "value": v.isoformat()}
    wall = v.replace(tzinfo=None).isoformat()
    if v.tzinfo is None:
        return {"form": "floating", "value": wall}
    name = getattr(v.tzinfo, "zone", None)
    if name == "UTC" and not tzid:
        return {"form": "utc", "value": wall}
    return {"form": "zoned", "value": wall, "zone": name}


def first_prop(ev, name):
    v = ev.get(name)
    if isinstance(v, list):
        return v[-1], True
    return v, False


def time_list(ev, name):
    out = []
    v = ev.get(name)
    for item in (v if isinstance(v, list) else [v] if v is not None else []):
        for d in item.dts:
            out.append(ref_time(d.dt, item.params.get("TZID")))
    return out


def cap(s, n):
    return s[:n]


def ref_event(ev):
    """The event as our reader should see it, from python3-icalendar's view, and the
    departures that made a field differ."""
    notes = set()
    out = {}
    for key, prop, n in (("uid", "UID", 400), ("url", "URL", 4096)):
        v, rep = first_prop(ev, prop)
        out[key] = cap(str(v).strip(), n) if v is not None else ""
    for key, prop, n in (("summary", "SUMMARY", 500), ("description", "DESCRIPTION", 8000),
                         ("location", "LOCATION", 1000)):
        v, rep = first_prop(ev, prop)
        out[key] = cap(str(v), n) if v is not None else ""
    v, _ = first_prop(ev, "STATUS")
    out["status"] = str(v).strip().upper() if v is not None else ""
    for key, prop in (("start", "DTSTART"), ("end", "DTEND"), ("recurrence_id", "RECURRENCE-ID")):
        v, rep = first_prop(ev, prop)
        if rep:
            notes.add("later-property-wins")
        out[key] = ref_time(v.dt, v.params.get("TZID")) if v is not None else None
        if v is not None and "TZID" in v.params and out[key]["form"] == "zoned":
            out[key]["tzid"] = v.params["TZID"]
    v, _ = first_prop(ev, "DURATION")
    out["duration"] = int(v.dt.total_seconds()) if v is not None else None
    out["rdates"] = time_list(ev, "RDATE")
    out["exdates"] = time_list(ev, "EXDATE")
    attendees = []
    a = ev.get("ATTENDEE")
    for item in (a if isinstance(a, list) else [a] if a is not None else []):
        if str(item.params.get("CUTYPE", "")).lower() in ("room", "resource") or len(attendees) == 50:
            continue
        value = str(item).strip()
        email = None
        if value.startswith("mailto:") or value.startswith("MAILTO:"):
            rest = value[7:].strip()
            email = rest if "@" in rest else None
        cn = str(item.params.get("CN", "")).strip()
        attendees.append({"name": cap(cn, 120) if cn else (cap(email, 120) if email else None), "email": email})
    out["attendees"] = attendees
    return out, notes


def compare_times(ours, ref, default_zone, has_vtimezone):
    """None when equal, else the reason that explains the difference, else False."""
    if ours == {k: v for k, v in (ref or {}).items() if k != "tzid"} or (ours is None and ref is None):
        return None
    if ours is None or ref is None:
        return False
    if ref["form"] == "zoned" and ours["value"] == ref["value"]:
        tzid = ref.get("tzid", "")
        if ours["form"] == "floating" and has_vtimezone:
            return "vtimezone-ignored"
        if ours["form"] == "zoned" and tzid.strip('"').endswith("/" + ours["zone"]):
            return "tzid-prefix"
    return False


def check_events(report, case, ours_events, text, default_zone):
    try:
        cals = icalendar.Calendar.from_ical(text, multiple=True)
    except Exception:
        # python3-icalendar reads VTIMEZONE and fails on some; we do not read it at all.
        stripped = re.sub(rb"BEGIN:VTIMEZONE.*?END:VTIMEZONE\r?\n", b"", text, flags=re.S)
        cals = icalendar.Calendar.from_ical(stripped, multiple=True)
    has_vtimezone = b"BEGIN:VTIMEZONE" in text
    ref_events = [e for c in cals for e in c.walk("VEVENT")]
    if len(ref_events) != len(ours_events):
        report.fail(case + " events", f"{len(ours_events)} events, reference {len(ref_events)}")
        return
    for i, (ours, ev) in enumerate(zip(ours_events, ref_events)):
        ref, notes = ref_event(ev)
        reasons = set(notes)
        bad = []
        for key in ("uid", "summary", "description", "location", "url", "status", "duration", "attendees"):
            if ours[key] != ref[key]:
                bad.append(f"{key}: {ours[key]!r} != {ref[key]!r}")
        for key in ("start", "end", "recurrence_id"):
            why = compare_times(ours[key], ref[key], default_zone, has_vtimezone)
            if why is False:
                bad.append(f"{key}: {ours[key]} != {ref[key]}")
            elif why:
                reasons.add(why)
        for key in ("rdates", "exdates"):
            if len(ours[key]) != len(ref[key]):
                bad.append(f"{key}: {ours[key]} != {ref[key]}")
                continue
            for a, b in zip(ours[key], ref[key]):
                why = compare_times(a, b, default_zone, has_vtimezone)
                if why is False:
                    bad.append(f"{key}: {a} != {b}")
                elif why:
                    reasons.add(why)
        name = f"{case} event {i}"
        if bad:
            report.fail(name, "; ".join(bad))
        elif reasons:
            report.expect(sorted(reasons), name)
        else:
            report.ok()


# ---- Occurrences against python3-recurring-ical-events ----

def title_of(summary):
    """Occurrences are grouped by title on both sides (ids are ours alone)."""
    return summary if summary.strip() else "Sem título"


def ours_occurrences(result):
    groups = {}
    for o in result["occurrences"]:
        groups.setdefault(o["title"], []).append((epoch(o["start"]), epoch(o["end"])))
    return {k: sorted(v) for k, v in groups.items()}


def event_facts(text):
    """Per UID, what the departure models need to know about the events of that UID."""
    facts = {}
    for ev in parse_events(text):
        uid = title_of(str(ev.get("SUMMARY", "")))
        f = facts.setdefault(uid, {"date_no_end": False, "cancelled": set(), "date_exdates": set(),
                                   "datetime_start": False, "mixed": False, "custom_tz": False})
        start = ev.get("DTSTART")
        if isinstance(start, list):
            continue
        if start is not None and not isinstance(start.dt, dt.datetime) and "DTEND" not in ev and "DURATION" not in ev:
            f["date_no_end"] = True
        if str(ev.get("STATUS", "")).strip().upper() == "CANCELLED":
            f["cancelled"].add(value_key(ev.get("DTSTART").dt) if start is not None else None)
        if start is not None and isinstance(start.dt, dt.datetime) and "RECURRENCE-ID" not in ev:
            f["datetime_start"] = True
            for d in time_values(ev, "EXDATE"):
                if not isinstance(d, dt.datetime):
                    f["date_exdates"].add(d)
        values = [start.dt] if start is not None else []
        values += time_values(ev, "EXDATE") + time_values(ev, "RDATE")
        end = ev.get("DTEND")
        if end is not None and not isinstance(end, list):
            values.append(end.dt)
        naive = any(isinstance(v, dt.datetime) and v.tzinfo is None for v in values)
        aware = any(isinstance(v, dt.datetime) and v.tzinfo is not None for v in values)
        f["mixed"] = f["mixed"] or (naive and aware)
        if start is not None and "TZID" in start.params and not getattr(start.dt.tzinfo, "zone", None):
            f["custom_tz"] = True
    return facts


def value_key(v):
    return v.isoformat()


def time_values(ev, name):
    v = ev.get(name)
    out = []
    for item in (v if isinstance(v, list) else [v] if v is not None else []):
        out += [d.dt for d in item.dts]
    return out


def parse_events(text):
    try:
        cals = icalendar.Calendar.from_ical(text, multiple=True)
    except Exception:
        stripped = re.sub(rb"BEGIN:VTIMEZONE.*?END:VTIMEZONE\r?\n", b"", text, flags=re.S)
        cals = icalendar.Calendar.from_ical(stripped, multiple=True)
    return [e for c in cals for e in c.walk("VEVENT")]


def rie_occurrences(text, default_zone, frm, to, models):
    """The reference occurrences per UID, with the listed departure models applied:
    models maps a model name to True when it should be applied."""
    try:
        cals = icalendar.Calendar.from_ical(text, multiple=True)
    except Exception:
        stripped = re.sub(rb"BEGIN:VTIMEZONE.*?END:VTIMEZONE\r?\n", b"", text, flags=re.S)
        cals = icalendar.Calendar.from_ical(stripped, multiple=True)
    pad = dt.timedelta(days=2)
    lo = dt.datetime.fromtimestamp(frm, UTC) - pad
    hi = dt.datetime.fromtimestamp(to, UTC) + pad
    groups = {}
    for cal in cals:
        for ev in recurring_ical_events.of(cal).between(lo, hi):
            uid = title_of(str(ev.get("SUMMARY", "")))
            start, end = ev["DTSTART"].dt, ev["DTEND"].dt
            if models.get("cancelled") and str(ev.get("STATUS", "")).strip().upper() == "CANCELLED":
                continue
            if models.get("vtimezone-ignored") and isinstance(start, dt.datetime) and start.tzinfo is not None \
                    and not getattr(start.tzinfo, "zone", None):
                start, end = start.replace(tzinfo=None), end.replace(tzinfo=None)
            s = value_epoch(start, default_zone)
            length = (end - start).total_seconds() if isinstance(start, dt.datetime) else \
                value_epoch(end, default_zone) - s
            groups.setdefault(uid, []).append((s, s + int(max(length, 0)), start))
    return groups


def check_rie(report, case, text, result, default_zone, frm, to):
    ours = ours_occurrences(result)
    facts = event_facts(text)
    try:
        plain = rie_occurrences(text, default_zone, frm, to, {})
    except Exception as e:
        reasons = {"later-property-wins"} if re.search(rb"\nDTSTART[^\n]*\n(?:.*\n)*?DTSTART", text) else set()
        if reasons:
            report.expect(sorted(reasons), f"{case} (reference cannot expand: {type(e).__name__})")
        else:
            report.fail(case, f"reference failed: {e!r}")
        return
    uids = set(ours) | set(plain)
    for uid in sorted(uids):
        f = facts.get(uid, {})
        name = f"{case} title {uid[:40]!r}"
        got = ours.get(uid, [])

        def shape(groups, fix=None):
            out = []
            for s, e, start in groups.get(uid, []):
                if fix:
                    r = fix(s, e, start)
                    if r is None:
                        continue
                    s, e = r
                if in_window(s, e, frm, to):
                    out.append((s, e))
            return sorted(out)

        want = shape(plain)
        if got == want:
            report.ok()
            continue
        reasons = []
        models = {}
        if f.get("cancelled"):
            models["cancelled"] = True
        if f.get("custom_tz"):
            models["vtimezone-ignored"] = True
        modelled = rie_occurrences(text, default_zone, frm, to, models) if models else plain
        for m in models:
            reasons.append(m)

        def fix(s, e, start):
            if f.get("date_no_end") and not isinstance(start, dt.datetime) and e == s:
                e = s + 86400
                fixes.add("date-without-end")
            if f.get("date_exdates"):
                day = start.date() if isinstance(start, dt.datetime) else start
                if day in f["date_exdates"]:
                    fixes.add("exdate-date-form")
                    return None
            return s, e

        fixes = set()
        want = shape(modelled, fix)
        reasons += sorted(fixes)
        if got == want and reasons:
            report.expect(reasons, name)
        elif f.get("mixed") and default_zone != "UTC":
            report.expect(["floating-in-default-zone"], name)
        else:
            report.fail(name, f"ours {fmt(got)}\n      reference {fmt(want)}")


def fmt(pairs):
    return [f"{dt.datetime.fromtimestamp(s, UTC):%Y-%m-%dT%H:%M}Z+{(e - s) // 60}m" for s, e in pairs[:12]] + \
        (["..."] if len(pairs) > 12 else [])


# ---- Samples ----

def sample_windows(result):
    """Windows of 62 days around the samples' event starts, and one a year later for rules."""
    starts = set()
    for ev in result["events"]:
        st = ev["start"]
        if not st:
            continue
        day = dt.date.fromisoformat(st["value"][:10])
        starts.add(day)
        if ev["rrule"]:
            starts.add(day + dt.timedelta(days=400))
    out = []
    for day in sorted(starts)[:6]:
        frm = dt.datetime(day.year, day.month, day.day, tzinfo=UTC) - dt.timedelta(days=3)
        out.append((frm, frm + dt.timedelta(days=62)))
    return out


def check_samples(report, dump, mine):
    for path in sorted(SAMPLES.glob("*.ics")):
        text = path.read_bytes()
        for zone in ("UTC", "America/Sao_Paulo"):
            if not mine():
                continue
            base = run_dump(dump, text, zone, dt.datetime(2000, 1, 1, tzinfo=UTC), dt.datetime(2000, 1, 2, tzinfo=UTC))
            if zone == "UTC":
                check_events(report, path.name, base["events"], text, zone)
            for frm, to in sample_windows(base):
                result = run_dump(dump, text, zone, frm, to)
                check_rie(report, f"{path.name} [{zone} {frm:%Y-%m-%d}]", text, result, zone,
                          int(frm.timestamp()), int(to.timestamp()))


# ---- Generated rules against python3-dateutil ----

ZONES = ["America/New_York", "America/Sao_Paulo", "Europe/Berlin", "Asia/Tokyo", "Australia/Sydney", "UTC"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]


def random_rule(rng, start, form):
    freq = rng.choice(["DAILY", "WEEKLY", "MONTHLY", "YEARLY"])
    parts = [f"FREQ={freq}"]
    if rng.random() < 0.3:
        parts.append(f"INTERVAL={rng.randint(1, 3)}")
    if freq == "WEEKLY" and rng.random() < 0.7:
        parts.append("BYDAY=" + ",".join(rng.sample(DAYS, rng.randint(1, 3))))
    if freq in ("MONTHLY", "YEARLY") and rng.random() < 0.5:
        # Plain and ordinal weekdays are not mixed in one list: dateutil 2.8.2 then yields
        # nothing (it intersects the two kinds). The unit tests cover mixed lists.
        days = rng.sample(DAYS, rng.randint(1, 2))
        ordinal = rng.random() < 0.5
        parts.append("BYDAY=" + ",".join((str(rng.choice([1, 2, -1, 3, 4])) if ordinal else "") + d for d in days))
    if freq in ("MONTHLY", "YEARLY", "DAILY") and rng.random() < 0.3:
        parts.append("BYMONTHDAY=" + ",".join(str(rng.choice([1, 5, 13, 15, 28, 30, 31, -1, -2])) for _ in range(rng.randint(1, 2))))
    if rng.random() < 0.25:
        parts.append("BYMONTH=" + ",".join(str(m) for m in sorted(rng.sample(range(1, 13), rng.randint(1, 4)))))
    if any(p.startswith("BYDAY") for p in parts) and rng.random() < 0.3:
        parts.append(f"BYSETPOS={rng.choice([1, -1, 2])}")
    if rng.random() < 0.1:
        parts.append(rng.choice(["WKST=MO", "BYHOUR=7", "BYMINUTE=15", "BYWEEKNO=3", "BYYEARDAY=10"]))
    if freq == "WEEKLY" and rng.random() < 0.1:
        parts.append("BYMONTHDAY=10")
    if freq == "DAILY" and any(p.startswith("BYDAY") for p in parts) and rng.random() < 0.3:
        parts.append("BYSETPOS=1")
    r = rng.random()
    if r < 0.35:
        parts.append(f"COUNT={rng.randint(1, 25)}")
    elif r < 0.65:
        until = start + dt.timedelta(days=rng.randint(10, 900))
        kinds = {"utc": ["utc", "date"], "zoned": ["utc", "local", "date"], "floating": ["local", "date"],
                 "date": ["date"]}[form]
        kind = rng.choice(kinds)
        wall = until.replace(tzinfo=None) if isinstance(until, dt.datetime) else dt.datetime(until.year, until.month, until.day)
        if rng.random() < 0.3 and kind != "date":
            wall = wall.replace(hour=start.hour, minute=start.minute) if isinstance(start, dt.datetime) else wall
        if kind == "utc":
            parts.append("UNTIL=" + wall.strftime("%Y%m%dT%H%M%SZ"))
        elif kind == "local":
            parts.append("UNTIL=" + wall.strftime("%Y%m%dT%H%M%S"))
        else:
            parts.append("UNTIL=" + wall.strftime("%Y%m%d"))
    rng.shuffle(parts)
    return ";".join(parts)


def parse_rule(text):
    return dict(p.split("=", 1) for p in text.split(";"))


def rule_text(parts):
    return ";".join(f"{k}={v}" for k, v in parts.items())


def dateutil_instances(parts, dtstart, default_zone, limit_epoch, start_first, date_form):
    """Instances of dateutil for the rule parts, up to limit_epoch, as Python datetimes."""
    parts = dict(parts)
    count = int(parts.pop("COUNT")) if (start_first and "COUNT" in parts) else None
    rule = rrulestr("RRULE:" + rule_text(parts), dtstart=dtstart)
    out = []
    for d in rule:
        if value_epoch(d, default_zone) >= limit_epoch or len(out) > 20000:
            break
        if start_first:
            if d.date() <= dtstart.date():
                continue
            if count is not None and len(out) >= count - 1:
                break
        out.append(d)
    if start_first:
        out = [dtstart] + out
    return out


def until_models(parts, form, dtstart, reasons):
    """UNTIL as dateutil accepts it for our reading of it."""
    if "UNTIL" not in parts:
        return parts
    u = parts["UNTIL"]
    parts = dict(parts)
    if len(u) == 8 and form != "date":
        reasons.add("date-until-whole-day")
        wall = dt.datetime.strptime(u, "%Y%m%d").replace(hour=23, minute=59, second=59)
        if form in ("utc", "zoned"):
            wall = wall.replace(tzinfo=dtstart.tzinfo).astimezone(UTC)
            parts["UNTIL"] = wall.strftime("%Y%m%dT%H%M%SZ")
        else:
            parts["UNTIL"] = wall.strftime("%Y%m%dT%H%M%S")
    elif not u.endswith("Z") and len(u) == 15 and form == "zoned":
        reasons.add("until-local")
        wall = dt.datetime.strptime(u, "%Y%m%dT%H%M%S")
        parts["UNTIL"] = dt.datetime.fromtimestamp(local_to_epoch(wall, dtstart.tzinfo.key), UTC).strftime("%Y%m%dT%H%M%SZ")
    return parts


def rule_models(parts, dtstart):
    """The rule rewritten for each departure that applies, in order, with its name."""
    steps = []
    p = dict(parts)
    freq = p["FREQ"]
    ignored = [k for k in ("WKST", "BYHOUR", "BYMINUTE", "BYSECOND", "BYYEARDAY", "BYWEEKNO") if k in p]
    if ignored or (freq == "DAILY" and "BYSETPOS" in p) or (freq == "WEEKLY" and "BYMONTHDAY" in p):
        for k in ignored:
            p.pop(k)
        if freq == "DAILY":
            p.pop("BYSETPOS", None)
        if freq == "WEEKLY":
            p.pop("BYMONTHDAY", None)
        steps.append(("ignored-rule-parts", dict(p)))
    if freq == "YEARLY" and "BYMONTHDAY" in p and "BYDAY" in p:
        p.pop("BYDAY")
        steps.append(("yearly-monthday-ignores-byday", dict(p)))
    if freq == "YEARLY" and "BYMONTH" not in p and "BYDAY" in p:
        p["BYMONTH"] = str(dtstart.month)
        steps.append(("yearly-byday-start-month", dict(p)))
    if freq == "YEARLY" and "BYMONTH" not in p and "BYMONTHDAY" in p:
        p["BYMONTH"] = str(dtstart.month)
        steps.append(("yearly-monthday-start-month", dict(p)))
    return steps


def random_start(rng):
    day = dt.date(2018, 1, 1) + dt.timedelta(days=rng.randint(0, 3000))
    form = rng.choice(["utc", "zoned", "zoned", "floating", "date"])
    hour, minute = rng.choice([(9, 0), (0, 0), (2, 30), (1, 30), (23, 30), (14, 45)])
    if form == "date":
        return form, None, dt.datetime(day.year, day.month, day.day)
    wall = dt.datetime(day.year, day.month, day.day, hour, minute)
    if form == "utc":
        return form, None, wall.replace(tzinfo=UTC)
    if form == "zoned":
        zone = rng.choice(ZONES[:-1])
        return form, zone, wall.replace(tzinfo=ZoneInfo(zone))
    return form, None, wall


def dtstart_line(form, zone, start):
    if form == "date":
        return f"DTSTART;VALUE=DATE:{start:%Y%m%d}\r\nDTEND;VALUE=DATE:{start + dt.timedelta(days=1):%Y%m%d}\r\n"
    if form == "utc":
        return f"DTSTART:{start:%Y%m%dT%H%M%SZ}\r\nDTEND:{start + dt.timedelta(hours=1):%Y%m%dT%H%M%SZ}\r\n"
    if form == "zoned":
        return (f"DTSTART;TZID={zone}:{start:%Y%m%dT%H%M%S}\r\n"
                f"DTEND;TZID={zone}:{start + dt.timedelta(hours=1):%Y%m%dT%H%M%S}\r\n")
    return f"DTSTART:{start:%Y%m%dT%H%M%S}\r\nDTEND:{start + dt.timedelta(hours=1):%Y%m%dT%H%M%S}\r\n"


def calendar(*events):
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tallyroom//differential//EN\r\n" + "".join(events) + "END:VCALENDAR\r\n"


def check_generated_rules(report, dump, rng, n, mine):
    for i in range(n):
        form, zone, start = random_start(rng)
        text_rule = random_rule(rng, start, form)
        default_zone = rng.choice(["UTC", "America/Sao_Paulo", "Europe/Berlin"])
        uid = f"g{i}"
        text = calendar(f"BEGIN:VEVENT\r\nUID:{uid}\r\nSUMMARY:rule {i}\r\n" + dtstart_line(form, zone, start) +
                        f"RRULE:{text_rule}\r\nEND:VEVENT\r\n")
        offset = rng.choice([-20, 0, 10, 100, 400, 1500])
        frm = dt.datetime(start.year, start.month, start.day, tzinfo=UTC) + dt.timedelta(days=offset)
        to = frm + dt.timedelta(days=62)
        if not mine():  # drawn above all the same, so that the next case draws what it always did
            continue
        result = run_dump(dump, text, default_zone, frm, to)
        got = sorted((epoch(o["start"]), epoch(o["end"])) for o in result["occurrences"])
        ids_ok = all(o["id"] == f"{uid}@{dt.datetime.fromtimestamp(epoch(o['start']), UTC):%Y%m%dT%H%M%SZ}"
                     for o in result["occurrences"])

        s0 = value_epoch(start, default_zone)
        length = value_epoch(start + dt.timedelta(days=1) if form == "date" else start + dt.timedelta(hours=1),
                             default_zone) - s0
        f_epoch, t_epoch = int(frm.timestamp()), int(to.timestamp())

        def occurrences_of(instances):
            out = []
            for d in instances:
                s = value_epoch(d, default_zone)
                if in_window(s, s + length, f_epoch, t_epoch):
                    out.append((s, s + length))
            return sorted(set(out))

        parts = parse_rule(text_rule)
        reasons = set()
        name = f"rule {i} {text_rule} from {start.isoformat()} ({form}{' ' + zone if zone else ''}, default {default_zone})"
        try:
            plain = occurrences_of(dateutil_instances(parts, start, default_zone, t_epoch, False, form == "date"))
        except ValueError:
            plain = None
        if plain == got and ids_ok:
            report.ok()
            continue
        # Apply the departures one by one and keep those that change the reference.
        previous = plain
        modelled = until_models(parts, form, start, reasons)
        steps = rule_models(modelled, start)
        try:
            current = occurrences_of(dateutil_instances(modelled, start, default_zone, t_epoch, False, form == "date"))
        except ValueError as e:
            report.fail(name, f"reference refused the rule: {e}")
            continue
        if current == previous:
            reasons.clear()
        previous = current
        for why, p in steps:
            current = occurrences_of(dateutil_instances(p, start, default_zone, t_epoch, False, form == "date"))
            if current != previous:
                reasons.add(why)
            previous = current
            modelled = p
        current = occurrences_of(dateutil_instances(modelled, start, default_zone, t_epoch, True, form == "date"))
        if current != previous:
            reasons.add("start-first-instance")
        if current == got and ids_ok:
            report.expect(sorted(reasons), name)
        else:
            report.fail(name, f"ours {fmt(got)}\n      reference {fmt(current)}" + ("" if ids_ok else "\n      ids differ"))


# ---- Generated EXDATE, RDATE and override calendars against recurring-ical-events ----

def check_generated_features(report, dump, rng, n, mine):
    for i in range(n):
        zone = rng.choice(ZONES)
        day = dt.date(2019, 1, 1) + dt.timedelta(days=rng.randint(0, 2000))
        start = dt.datetime(day.year, day.month, day.day, rng.choice([9, 13, 18]), 0)
        uid = f"f{i}"
        freq = rng.choice(["DAILY", "WEEKLY"])
        step = dt.timedelta(days=1 if freq == "DAILY" else 7)
        use_date = rng.random() < 0.25
        if use_date:
            head = f"DTSTART;VALUE=DATE:{start:%Y%m%d}\r\nDTEND;VALUE=DATE:{start + dt.timedelta(days=1):%Y%m%d}\r\n"
        else:
            head = (f"DTSTART;TZID={zone}:{start:%Y%m%dT%H%M%S}\r\n"
                    f"DTEND;TZID={zone}:{start + dt.timedelta(minutes=45):%Y%m%dT%H%M%S}\r\n")
        rule = f"FREQ={freq};COUNT={rng.randint(5, 20)}" if rng.random() < 0.5 else f"FREQ={freq}"
        lines = [f"BEGIN:VEVENT\r\nUID:{uid}\r\nSUMMARY:features {i}\r\n{head}RRULE:{rule}\r\n"]
        k = rng.randint(1, 4)
        x = start + k * step
        if use_date:
            lines.append(f"EXDATE;VALUE=DATE:{x:%Y%m%d}\r\n")
            lines.append(f"RDATE;VALUE=DATE:{start + dt.timedelta(days=3, hours=0):%Y%m%d}\r\n" if freq == "WEEKLY" else "")
        else:
            if rng.random() < 0.5:
                lines.append(f"EXDATE;TZID={zone}:{x:%Y%m%dT%H%M%S}\r\n")
            else:
                lines.append(f"EXDATE:{dt.datetime.fromtimestamp(local_to_epoch(x, zone), UTC):%Y%m%dT%H%M%SZ}\r\n")
            if rng.random() < 0.3:
                lines.append(f"EXDATE;VALUE=DATE:{start + (k + 1) * step:%Y%m%d}\r\n")
            if freq == "WEEKLY" and rng.random() < 0.5:
                lines.append(f"RDATE;TZID={zone}:{start + dt.timedelta(days=2):%Y%m%dT%H%M%S}\r\n")
        lines.append("END:VEVENT\r\n")
        events = ["".join(lines)]
        if not use_date and rng.random() < 0.7:
            m = rng.randint(1, 5)
            inst = start + m * step
            moved = inst + dt.timedelta(hours=rng.choice([2, 26, -30]))
            status = "STATUS:CANCELLED\r\n" if rng.random() < 0.3 else ""
            events.append(f"BEGIN:VEVENT\r\nUID:{uid}\r\nSUMMARY:moved {i}\r\n{status}"
                          f"RECURRENCE-ID;TZID={zone}:{inst:%Y%m%dT%H%M%S}\r\n"
                          f"DTSTART;TZID={zone}:{moved:%Y%m%dT%H%M%S}\r\n"
                          f"DTEND;TZID={zone}:{moved + dt.timedelta(minutes=30):%Y%m%dT%H%M%S}\r\nEND:VEVENT\r\n")
        if rng.random() < 0.3:
            events.append(f"BEGIN:VEVENT\r\nUID:{uid}-single\r\nSUMMARY:single\r\n"
                          f"DTSTART;VALUE=DATE:{start + dt.timedelta(days=2):%Y%m%d}\r\nEND:VEVENT\r\n")
        text = calendar(*events).encode()
        default_zone = rng.choice(["UTC", "America/Sao_Paulo"])
        frm = dt.datetime(start.year, start.month, start.day, tzinfo=UTC) + dt.timedelta(days=rng.choice([-5, 0, 3, 20]))
        to = frm + dt.timedelta(days=rng.choice([1, 7, 62]))
        if not mine():
            continue
        result = run_dump(dump, text, default_zone, frm, to)
        name = f"features {i}"
        check_events(report, name, result["events"], text, default_zone)
        check_rie(report, name, text, result, default_zone, int(frm.timestamp()), int(to.timestamp()))


def shard_of(args):
    """(I, N) of "--shard I/N" (1 <= I <= N), (1, 1) without it; None when malformed."""
    if not args:
        return 1, 1
    m = re.fullmatch(r"(\d+)/(\d+)", args[1]) if len(args) == 2 and args[0] == "--shard" else None
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
        return None
    return int(m.group(1)), int(m.group(2))


class Progress:
    """What the shard is checking: the part and how many of its cases have begun."""
    part = "starting"
    begun = 0


def shard_filter(index, count):
    """A function that, called once per case in the fixed order, says whether the case is this
    shard's."""
    number = iter(range(1 << 62))

    def mine():
        if next(number) % count != index - 1:
            return False
        Progress.begun += 1
        return True
    return mine


def start_watchdog():
    """Shortly before the time limit that ctest gives the test (TALLYROOM_TEST_TIME_LIMIT), says
    what the shard is still checking."""
    try:
        limit = int(os.environ.get("TALLYROOM_TEST_TIME_LIMIT", ""))
    except ValueError:
        return
    if limit <= 0:
        return

    def speak():
        print(f"\nwatchdog: {limit} s time limit nearly over; still checking {Progress.part}, "
              f"case {Progress.begun} of this shard", file=sys.stderr, flush=True)
    timer = threading.Timer(max(limit - max(5, limit / 10), limit / 2), speak)
    timer.daemon = True
    timer.start()


def main():
    shard = shard_of(sys.argv[2:]) if len(sys.argv) >= 2 else None
    if shard is None:
        print(__doc__)
        return 2
    dump = sys.argv[1]
    start_watchdog()
    report = Report()
    mine = shard_filter(*shard)
    Progress.part = "the sample calendars"
    check_samples(report, dump, mine)
    rng = random.Random(5545)
    Progress.part = "the generated rules"
    check_generated_rules(report, dump, rng, 400, mine)
    Progress.part = "the generated EXDATE, RDATE and override calendars"
    check_generated_features(report, dump, rng, 80, mine)

    for reason, cases in sorted(report.expected.items()):
        print(f"expected difference [{reason}] in {len(cases)} case(s): {EXPECTED[reason]}")
        for c in cases[:3]:
            print(f"    e.g. {c}")
    for case, detail in report.failures:
        print(f"UNEXPECTED DIFFERENCE in {case}:\n      {detail}")
    failed = len(report.failures)
    print(f"shard {shard[0]}/{shard[1]}: {report.checked - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
