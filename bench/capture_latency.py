#!/usr/bin/env python3
"""How soon a live capture hears its first audio.

Starts a private PulseAudio (and, for system audio, Xvfb) and runs the live tool through the host
stand-in, RUNS times per source: a 48 kHz sine microphone, a 16 kHz sine microphone, and the
monitor of a null sink that a sine plays into (system audio). For each run it notes, from the
moment the start line is written:
  - "ready"          the tool's ready line;
  - "first level"    its first level event;
and, the capture being stopped 1.5 s after "ready", how much audio its WAV segments hold against
the time from the start line to the stop: a capture that loses its opening holds less. (The sine
sources render ahead, so a microphone may hold more than the time that passed.)
For comparison it times `parec --latency-msec=20` on the same source to its first bytes.
Prints the median and the worst of each. A benchmark, not a test: it asserts nothing.

  bench/capture_latency.py                       # the tools of build-release (make bench)
  TOOLS=build/tools RUNS=10 bench/capture_latency.py
"""
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOLS = os.path.abspath(os.environ.get("TOOLS", os.path.join(ROOT, "build-release", "tools")))
RUNS = int(os.environ.get("RUNS", "5"))
LIMIT = 30.0  # seconds a single wait may take before the run is given up

SOURCES = [
    ("microphone 48 kHz", ["module-sine-source source_name=sine rate=48000"], "sine", {"systemAudio": False}),
    ("microphone 16 kHz", ["module-sine-source source_name=sine rate=16000"], "sine", {"systemAudio": False}),
    ("system audio (monitor)", ["module-null-sink sink_name=speakers", "module-sine sink=speakers frequency=440"],
     "speakers.monitor", {"microphone": False}),
]


def wait_until(check, what):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.001)
    raise RuntimeError("waited %d s for %s" % (LIMIT, what))


class Servers:
    def __init__(self, modules, display):
        self.dir = tempfile.mkdtemp(prefix="capture-latency-")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir,
                    "XDG_RUNTIME_DIR": os.path.join(self.dir, "run")}
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(os.path.join(self.dir, ".config", "pulse"))
        with open(os.path.join(self.dir, ".config", "pulse", "client.conf"), "w") as f:
            f.write("autospawn = no\n")
        socket = os.path.join(self.dir, "native")
        with open(os.path.join(self.dir, "script.pa"), "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n" % socket)
            for m in modules:
                f.write("load-module %s\n" % m)
        self.log = open(os.path.join(self.dir, "pulse.log"), "w")
        self.pulse = subprocess.Popen(
            ["pulseaudio", "-n", "-F", os.path.join(self.dir, "script.pa"), "--daemonize=no", "--system=no",
             "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr"],
            env=self.env, stdout=self.log, stderr=self.log)
        self.env["PULSE_SERVER"] = "unix:" + socket
        wait_until(lambda: os.path.exists(socket), "the sound server's socket")
        self.x = None
        if display:
            r, w = os.pipe()
            self.x = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
                                      pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                self.env["DISPLAY"] = ":" + f.readline().strip()

    def close(self):
        for p in (self.x, self.pulse):
            if p:
                p.terminate()
                p.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def capture(servers, options, stop_after_ready=1.5):
    """One capture, stopped `stop_after_ready` s after its ready line; returns the ready line, the
    first level and the first frame held in ms after the start line, and the frames held."""
    raw = os.path.realpath(tempfile.mkdtemp(prefix="quorla-live-", dir=servers.dir))
    os.chmod(raw, 0o700)
    start = {"action": "start", "consent": True, "mode": "local", "engine": "whisper", "rawDirectory": raw}
    start.update(options)
    p = subprocess.Popen([os.path.join(TOOLS, "app.orlim.quorla"), os.path.join(TOOLS, "orlim-quorla-nereo")],
                         env=servers.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(p.stdout.fileno(), False)
    t0 = time.monotonic()
    p.stdin.write((json.dumps(start) + "\n").encode())
    p.stdin.flush()
    seen = {}
    pending = b""
    lines = []
    end = t0 + LIMIT
    while time.monotonic() < end:
        ready, _, _ = select.select([p.stdout], [], [], 0.001)
        now = time.monotonic()
        if ready:
            chunk = p.stdout.read()
            if chunk == b"":
                break
            pending += chunk or b""
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                m = json.loads(line)
                lines.append(m)
                kind = m.get("type")
                if kind in ("ready", "level") and kind not in seen:
                    seen[kind] = (now - t0) * 1000
        if "ready" in seen and "stop" not in seen and (now - t0) * 1000 >= seen["ready"] + stop_after_ready * 1000:
            p.stdin.write(b'{"action":"stop"}\n')
            p.stdin.flush()
            seen["stop"] = (now - t0) * 1000
    if "stop" not in seen:
        p.kill()
    p.wait()
    frames = sum(m.get("frames", 0) for m in lines if m.get("type") == "audio")
    return seen.get("ready"), seen.get("level"), seen.get("stop"), frames


def parec_first_bytes(servers, device):
    p = subprocess.Popen(["parec", "--latency-msec=20", "-d", device, "--raw"], env=servers.env,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    select.select([p.stdout], [], [], LIMIT)
    first = (time.monotonic() - t0) * 1000
    p.kill()
    p.wait()
    return first


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return "never"
    return "%7.0f ms median, %7.0f ms worst" % (statistics.median(values), max(values))


def main():
    print("tools: %s, %d runs per source, load average %.1f" % (TOOLS, RUNS, os.getloadavg()[0]))
    for name, modules, device, options in SOURCES:
        servers = Servers(modules, display="systemAudio" not in options)
        try:
            if device != "speakers.monitor":
                subprocess.run(["pactl", "set-default-source", device], env=servers.env, check=True)
            runs = [capture(servers, options) for _ in range(RUNS)]
            parec = [parec_first_bytes(servers, device) for _ in range(RUNS)]
        finally:
            servers.close()
        print(name)
        print("  start -> ready        %s" % summary([r[0] for r in runs]))
        print("  start -> first level  %s" % summary([r[1] for r in runs]))
        print("  stopped 1.5 s after ready: %d of %d captures hold audio" % (sum(1 for r in runs if r[3]), len(runs)))
        print("  audio held / time from start to stop: %s"
              % ", ".join("%.0f/%.0f ms" % (r[3] / 16.0, r[2] or 0) for r in runs))
        print("  parec --latency-msec=20 to first bytes  %s" % summary(parec))


if __name__ == "__main__":
    sys.exit(main())
