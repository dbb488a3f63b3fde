#!/usr/bin/env python3
"""Phones and host pages against a running server in live mode, for bench/load and bench/soak
(run by them inside a private network namespace).

  fleet.py load PORT TOKEN SERVER_PID DATA_DIR SECONDS PHONES
      PHONES paired phones (each from its own address, /status at 1 Hz with the rev of its
      last answer and /meters at 5 Hz, the pairing token in k), two host pages holding /events
      open from loopback, a photo upload every 10 s and a show save every 5 s (neither with
      LOAD_EXTRAS=0). Prints the
      server's CPU and memory and the latency percentiles of each route.
  fleet.py soak PORT TOKEN SERVER_PID DATA_DIR SECONDS SAMPLES_CSV
      Phones that come and go (each stays 5 to 90 s, up to 60 at once) and a host page that
      opens and closes /events; every minute one line of the server's threads, descriptors,
      resident memory and history database size goes to SAMPLES_CSV.
"""
import http.client
import json
import multiprocessing
import os
import random
import sys
import threading
import time

SERVER_IP = "10.77.9.1"   # the phones' way in (bench/live-rig.sh)


def phone_source(i):
    return f"10.77.10.{10 + i % 200}"


class Latencies:
    def __init__(self):
        self.lock = threading.Lock()
        self.by_route = {}
        self.failures = {}
        self.total = 0

    def add(self, route, seconds):
        with self.lock:
            self.by_route.setdefault(route, []).append(seconds)
            self.total += 1

    def fail(self, route):
        with self.lock:
            self.failures[route] = self.failures.get(route, 0) + 1

    def report(self, seconds):
        lines = []
        for route in sorted(self.by_route):
            lat = sorted(self.by_route[route])
            pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
            lines.append(f"{route:14s} {len(lat):7d} answers {len(lat) / seconds:7.1f}/s   p50 {pct(0.5):8.2f} ms   "
                         f"p99 {pct(0.99):8.2f} ms   max {lat[-1] * 1000:8.2f} ms   failed {self.failures.get(route, 0)}")
        for route in sorted(set(self.failures) - set(self.by_route)):
            lines.append(f"{route:14s} no answer, failed {self.failures[route]}")
        return "\n".join(lines)


def phone(i, port, token, until, stop, lat, live=None):
    """One paired phone until the monotonic time until (or stop): the page's own polling."""
    conn = http.client.HTTPConnection(SERVER_IP, port, timeout=10, source_address=(phone_source(i), 0))
    start = time.monotonic()
    tick, rev = 0, None
    if live is not None:
        live.add(1)
    try:
        while time.monotonic() < until and not stop.is_set():
            route = "/status" if tick % 5 == 0 else "/meters"
            target = f"{route}?k={token}" + (f"&rev={rev}" if route == "/status" and rev is not None else "")
            t0 = time.monotonic()
            try:
                conn.request("GET", target)
                resp = conn.getresponse()
                body = resp.read()
                if resp.status != 200:
                    raise OSError(f"status {resp.status}")
                lat.add(route, time.monotonic() - t0)
                if route == "/status":
                    rev = json.loads(body).get("static_rev", rev)
            except (OSError, http.client.HTTPException, ValueError):
                lat.fail(route)
                conn.close()
                conn = http.client.HTTPConnection(SERVER_IP, port, timeout=10, source_address=(phone_source(i), 0))
            tick += 1
            wait = start + tick * 0.2 - time.monotonic()
            if wait > 0:
                stop.wait(wait)
    finally:
        conn.close()
        if live is not None:
            live.add(-1)


def host_events(port, until, stop, counts):
    """A host page's event stream (loopback only): held open, its lines counted."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)   # past the stream's pings
    try:
        conn.request("GET", "/events")
        resp = conn.getresponse()
        if resp.status != 200:
            counts["refused"] = counts.get("refused", 0) + 1
            return
        counts["opened"] = counts.get("opened", 0) + 1
        while time.monotonic() < until and not stop.is_set():
            line = resp.fp.readline()
            if not line:
                counts["closed_by_server"] = counts.get("closed_by_server", 0) + 1
                return
            if line.startswith(b"data:"):
                counts["events"] = counts.get("events", 0) + 1
            elif line.startswith(b": ping"):
                counts["pings"] = counts.get("pings", 0) + 1
    except (OSError, http.client.HTTPException) as e:
        counts["failed"] = counts.get("failed", 0) + 1
        print(f"/events: {e}", file=sys.stderr)
    finally:
        conn.close()


def host_post(port, target, body=b"", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def timed(lat, route, call):
    t0 = time.monotonic()
    try:
        status, body = call()
        if status != 200 or b'"ok": 0' in body or b'"ok":0' in body:
            raise OSError(f"{status} {body[:120]!r}")
        lat.add(route, time.monotonic() - t0)
    except (OSError, http.client.HTTPException) as e:
        lat.fail(route)
        print(f"{route}: {e}", file=sys.stderr)


class Proc:
    """What /proc says about the server."""
    def __init__(self, pid):
        self.pid = pid
        self.hz = os.sysconf("SC_CLK_TCK")

    def cpu_s(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.hz

    def status(self, name):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        return 0

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def write_fds(self, path):
        """What each open descriptor is, one a line, to compare the start with the end."""
        lines = []
        for fd in sorted(os.listdir(f"/proc/{self.pid}/fd"), key=int):
            try:
                lines.append(f"{fd} {os.readlink(f'/proc/{self.pid}/fd/{fd}')}")
            except OSError:
                pass
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")


def history_bytes(data_dir):
    total = 0
    for suffix in ("", "-wal", "-shm", "-journal"):
        try:
            total += os.path.getsize(os.path.join(data_dir, "history.db" + suffix))
        except OSError:
            pass
    return total


def load(port, token, pid, data_dir, seconds, phones, extras=True):
    proc = Proc(pid)
    lat = Latencies()
    stop = threading.Event()
    counts = {}
    photo = os.urandom(39_000_000)   # just under the largest photo the host takes
    rss0, cpu0 = proc.status("VmRSS"), proc.cpu_s()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=host_events, args=(port, until, stop, counts)) for _ in range(2)]
    for t in threads:
        t.start()
    # The phones in processes of PHONES_PER_PROCESS each: one interpreter's lock held by 100
    # threads would add its own waits to the latencies measured.
    ctx = multiprocessing.get_context("fork")
    results = ctx.Queue()
    workers = []
    for first in range(0, phones, PHONES_PER_PROCESS):
        count = min(PHONES_PER_PROCESS, phones - first)
        workers.append(ctx.Process(target=phone_process, args=(first, count, phones, port, token, until, results)))
    t_start = time.monotonic()
    for w in workers:
        w.start()
    # The host names the show file once (the stand-in dialog), then saves to it.
    if extras:
        timed(lat, "/show/saveas", lambda: host_post(port, "/show/saveas"))
    rss_peak, next_photo, next_save, n = 0, time.monotonic() + 2, time.monotonic() + 5, 0
    while time.monotonic() < until:
        now = time.monotonic()
        if extras and now >= next_photo:
            n += 1
            key = f"10.77.8.11:{n % 4 + 1}"
            threading.Thread(target=timed, args=(lat, "/photo (39 MB)", lambda key=key: http_photo(port, token, key, photo))).start()
            next_photo += 10
        if extras and now >= next_save:
            threading.Thread(target=timed, args=(lat, "/show/save", lambda: host_post(port, "/show/save"))).start()
            next_save += 5
        rss_peak = max(rss_peak, proc.status("VmRSS"))
        time.sleep(0.1)
    cpu1 = proc.cpu_s()
    elapsed = time.monotonic() - t_start
    stop.set()
    for _ in workers:
        by_route, failures = results.get()
        for route, values in by_route.items():
            lat.by_route.setdefault(route, []).extend(values)
        for route, n in failures.items():
            lat.failures[route] = lat.failures.get(route, 0) + n
    for w in workers:
        w.join()
    for t in threads:
        t.join()
    print(f"{phones} phones, {seconds:.0f} s, {os.cpu_count()} cores")
    print(f"server CPU: {(cpu1 - cpu0) / elapsed * 100:.1f} % of a core")
    print(f"server memory: {rss0 / 1024:.1f} MB resident before, {rss_peak / 1024:.1f} MB peak during, "
          f"{proc.status('VmRSS') / 1024:.1f} MB after; threads {proc.status('Threads')}")
    print(f"host event streams: {counts}")
    print(lat.report(elapsed))


PHONES_PER_PROCESS = 10


def phone_process(first, count, phones, port, token, until, results):
    """Phones first .. first + count - 1, started spread over one meter period."""
    lat = Latencies()
    stop = threading.Event()
    threads = [threading.Thread(target=phone, args=(i, port, token, until, stop, lat)) for i in range(first, first + count)]
    time.sleep(0.2 * first / phones)
    for t in threads:
        t.start()
        time.sleep(0.2 / phones)
    for t in threads:
        t.join()
    results.put((lat.by_route, lat.failures))


def http_photo(port, token, key, body):
    conn = http.client.HTTPConnection(SERVER_IP, port, timeout=120, source_address=(phone_source(199), 0))
    try:
        conn.request("POST", f"/photo?k={token}&key={key}", body=body, headers={"Content-Type": "image/jpeg"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class Live:
    def __init__(self):
        self.lock = threading.Lock()
        self.n = 0
        self.sessions = 0

    def add(self, d):
        with self.lock:
            self.n += d
            self.sessions += d > 0


def soak(port, token, pid, data_dir, seconds, samples):
    proc = Proc(pid)
    lat = Latencies()
    stop = threading.Event()
    live = Live()
    counts = {}
    rng = random.Random(21)
    start = time.monotonic()
    end = start + seconds
    out = open(samples, "w", buffering=1)
    out.write("minute,threads,fds,rss_kb,history_bytes,cpu_s,phones_now,phone_sessions,answers,failed\n")

    def sample(minute):
        answers = lat.total
        failed = sum(lat.failures.values())
        out.write(f"{minute},{proc.status('Threads')},{proc.fds()},{proc.status('VmRSS')},{history_bytes(data_dir)},{proc.cpu_s():.1f},"
                  f"{live.n},{live.sessions},{answers},{failed}\n")
        with lat.lock:   # the percentiles of the last minute's answers only: an hour is memory for nothing
            for route in lat.by_route:
                lat.by_route[route] = lat.by_route[route][-20000:]

    time.sleep(30)   # the server at rest after its first discovery round: the baseline
    sample(0)
    proc.write_fds(samples + ".fds-start")
    start = time.monotonic()
    end = start + seconds
    next_sample, minute, i = start + 60, 0, 0
    events_until = 0
    while time.monotonic() < end:
        now = time.monotonic()
        if live.n < 60 and rng.random() < 0.5:
            i += 1
            life = rng.uniform(5, 90)
            threading.Thread(target=phone, args=(i, port, token, min(end, now + life), stop, lat, live), daemon=True).start()
        if now >= events_until:   # the host page: its stream held 10 to 60 s, then reopened
            events_until = now + rng.uniform(10, 60)
            threading.Thread(target=host_events, args=(port, min(end, events_until), stop, counts), daemon=True).start()
        if now >= next_sample:
            minute += 1
            sample(minute)
            next_sample += 60
        time.sleep(0.5)
    stop.set()
    # Every phone and stream gone: the last line is the server at rest. A stream's thread on
    # the server sees its client gone at its next ping (every 15 s).
    time.sleep(35)
    sample(minute + 1)
    proc.write_fds(samples + ".fds-end")
    out.close()
    print(f"soak: {minute + 1} samples in {samples}; {live.sessions} phone sessions, host streams {counts}")
    print(lat.report(time.monotonic() - start))


def main():
    mode = sys.argv[1]
    port, token, pid, data_dir, seconds = int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5], float(sys.argv[6])
    if mode == "load":
        load(port, token, pid, data_dir, seconds, int(sys.argv[7]), os.environ.get("LOAD_EXTRAS", "1") != "0")
    elif mode == "soak":
        soak(port, token, pid, data_dir, seconds, sys.argv[7])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
