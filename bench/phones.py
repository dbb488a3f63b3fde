#!/usr/bin/env python3
"""Paced phones: N keep-alive clients, each asking /status once a second (with the rev of its
last answer, as the page does) and /meters five times a second, for a fixed time. Prints the requests made and the
p50/p99 latency of each path; the phones run in several client processes.  Usage: phones.py PORT PHONES SECONDS"""
import http.client
import multiprocessing
import re
import sys
import threading
import time


STATIC_REV = re.compile(rb'"static_rev": (-?\d+)')


def phone(port, seconds, out):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    start = time.monotonic()
    tick = 0
    rev = None
    while time.monotonic() - start < seconds:
        path = "/status" if tick % 5 == 0 else "/meters"
        t0 = time.monotonic()
        try:
            conn.request("GET", path + (f"?rev={rev}" if path == "/status" and rev is not None else ""))
            body = conn.getresponse().read()
        except OSError:
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            continue
        out.append((path, time.monotonic() - t0))
        if path == "/status":
            # Not json.loads: parsing 57 KB holds the interpreter lock that the other phones of
            # this process need to time their own answers, and their p99 would be the parser's.
            found = STATIC_REV.search(body)
            rev = int(found.group(1)) if found else rev
        tick += 1
        wait = start + tick * 0.2 - time.monotonic()
        if wait > 0:
            time.sleep(wait)


PER_PROCESS = 25   # phones per client process: one Python process cannot pace hundreds


def group(port, phones, seconds, first, total, queue):
    results = []
    threads = [threading.Thread(target=phone, args=(port, seconds, results)) for _ in range(phones)]
    for i, t in enumerate(threads):
        # spread all the phones over one meter period
        time.sleep(max(0.0, (first + i) * 0.2 / total - (time.monotonic() - group.start)))
        t.start()
    for t in threads:
        t.join()
    queue.put(results)


def main():
    port, phones, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    queue = multiprocessing.Queue()
    group.start = time.monotonic()
    sizes = [min(PER_PROCESS, phones - first) for first in range(0, phones, PER_PROCESS)]
    procs = [multiprocessing.Process(target=group, args=(port, n, seconds, i * PER_PROCESS, phones, queue))
             for i, n in enumerate(sizes)]
    for p in procs:
        p.start()
    results = [r for _ in procs for r in queue.get()]
    for p in procs:
        p.join()
    for path in ("/status", "/meters"):
        lat = sorted(d for p, d in results if p == path)
        if not lat:
            continue
        pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        print(f"{path:8s} {len(lat) / seconds:7.1f} req/s   p50 {pct(0.5):6.2f} ms   p99 {pct(0.99):6.2f} ms")


if __name__ == "__main__":
    main()
