#!/usr/bin/env python3
"""Paced phones: N keep-alive clients, each asking /status once a second (with the rev of its
last answer, as the page does) and /meters five times a second, for a fixed time. Prints the requests made and the
p50/p99 latency of each path.  Usage: phones.py PORT PHONES SECONDS"""
import http.client
import json
import sys
import threading
import time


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
            rev = json.loads(body).get("static_rev", rev)
        tick += 1
        wait = start + tick * 0.2 - time.monotonic()
        if wait > 0:
            time.sleep(wait)


def main():
    port, phones, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    results = []
    threads = [threading.Thread(target=phone, args=(port, seconds, results)) for _ in range(phones)]
    for i, t in enumerate(threads):
        t.start()
        time.sleep(0.2 / phones)   # spread the phones over one meter period
    for t in threads:
        t.join()
    for path in ("/status", "/meters"):
        lat = sorted(d for p, d in results if p == path)
        if not lat:
            continue
        pct = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000
        print(f"{path:8s} {len(lat) / seconds:7.1f} req/s   p50 {pct(0.5):6.2f} ms   p99 {pct(0.99):6.2f} ms")


if __name__ == "__main__":
    main()
