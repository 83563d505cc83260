#!/usr/bin/env python3
"""Time from starting the test host to its first answered get_snapshot, and its resident memory then.

Run by hand: python3 bench/testhost_startup.py [path-to-tarnwick-testhost] [runs]
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

host = sys.argv[1] if len(sys.argv) > 1 else "build/release/tools/testhost/tarnwick-testhost"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
times, rss = [], []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as data:
        env = dict(os.environ, TARNWICK_API_BASE="http://127.0.0.1:9")
        start = time.perf_counter()
        proc = subprocess.Popen([host, "--data-dir", data, "--token", "t"], stdout=subprocess.PIPE, env=env, text=True)
        base = proc.stdout.readline().split()[-1]
        req = urllib.request.Request(base + "/invoke", data=b'{"cmd":"get_snapshot","args":{}}',
                                     headers={"Authorization": "Bearer t", "Content-Type": "application/json"})
        json.load(urllib.request.urlopen(req))
        times.append((time.perf_counter() - start) * 1000)
        with open(f"/proc/{proc.pid}/status") as f:
            rss.append(next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024)
        proc.terminate()
        proc.wait()
print(f"first get_snapshot after start: median {statistics.median(times):.1f} ms (min {min(times):.1f}, max {max(times):.1f})")
print(f"resident memory then: median {statistics.median(rss):.1f} MiB")
