#!/usr/bin/env python3
"""Launch-to-first-paint time and resident memory of the desktop window, run by hand.

Needs a build with the window probe (Debug builds have it; for an optimised build configure with
`cmake --preset release -DTARNWICK_WINDOW_PROBE=ON`). Runs under its own Xvfb, openbox and session bus, like
the window test. Each launch is measured from just before the process starts to the moment the page reports
its first screen painted (two animation frames after it exists); memory is summed over the program and the
web view's processes once the page has settled. WebKit's default mode and its non-compositing mode
(WEBKIT_DISABLE_COMPOSITING_MODE=1) are measured side by side.

Usage: window_launch.py PATH-TO-TARNWICK [RUNS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

SCREEN = "1600x1000x24"


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kib(pid):
    rss = pss = 0
    name = "?"
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
                elif line.startswith("Name:"):
                    name = line.split()[1]
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return name, rss, pss


def one_launch(program, env):
    start_us = time.monotonic_ns() // 1000
    proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, text=True)
    painted = None
    for line in proc.stdout:
        at = line.find("probe painted ")
        if at >= 0:
            painted = int(line[at + len("probe painted "):].split()[0])
            break
    time.sleep(2.0)  # let the page and the web processes settle
    parts = [memory_kib(pid) for pid in descendants(proc.pid)]
    wid = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tarnwick$"], capture_output=True,
                         text=True, env=env).stdout.split()
    if wid:
        subprocess.run(["xdotool", "windowactivate", "--sync", wid[0], "key", "--clearmodifiers", "alt+F4"], env=env)
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        code = None
    return (painted - start_us) / 1000 if painted else None, parts, code


def main(program, runs):
    work = tempfile.mkdtemp(prefix="tarnwick-bench-")
    display = next(f":{n}" for n in range(150, 200) if not os.path.exists(f"/tmp/.X11-unix/X{n}"))
    xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", SCREEN, "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    base = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", HOME=work, NO_AT_BRIDGE="1",
                XDG_DATA_HOME=f"{work}/data", XDG_CACHE_HOME=f"{work}/cache", XDG_CONFIG_HOME=f"{work}/config",
                TARNWICK_DATA_DIR=f"{work}/tarnwick", TARNWICK_API_BASE="", TARNWICK_WINDOW_PROBE="1")
    for _ in range(100):
        if subprocess.run(["xdotool", "getdisplaygeometry"], env=base, capture_output=True).returncode == 0:
            break
        time.sleep(0.1)
    wm = subprocess.Popen(["openbox"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        modes = {"default": {}, "no compositing": {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"}}
        results = {}
        one_launch(program, base)  # warm the disk cache and create the web view's storage
        for mode, extra in modes.items():
            times, totals, pss_totals, codes, last_parts = [], [], [], [], []
            for _ in range(runs):
                ms, parts, code = one_launch(program, {**base, **extra})
                if ms is not None:
                    times.append(ms)
                totals.append(sum(p[1] for p in parts))
                pss_totals.append(sum(p[2] for p in parts))
                codes.append(code)
                last_parts = parts
            results[mode] = (times, totals, pss_totals, codes, last_parts)
        for mode, (times, totals, pss_totals, codes, parts) in results.items():
            print(f"{mode}:")
            if times:
                print(f"  launch to first paint: median {statistics.median(times):.0f} ms, "
                      f"min {min(times):.0f}, max {max(times):.0f} ({len(times)} runs)")
            print(f"  resident memory, all processes: median RSS {statistics.median(totals) / 1024:.0f} MiB, "
                  f"median PSS {statistics.median(pss_totals) / 1024:.0f} MiB")
            for name, rss, pss in parts:
                if rss:
                    print(f"    {name:<24} RSS {rss / 1024:6.0f} MiB  PSS {pss / 1024:6.0f} MiB")
            print(f"  exit codes on close: {codes}")
        a, b = results["default"], results["no compositing"]
        if a[0] and b[0]:
            print(f"ratio default / no compositing: paint time "
                  f"{statistics.median(a[0]) / statistics.median(b[0]):.2f}, "
                  f"PSS {statistics.median(a[2]) / max(1, statistics.median(b[2])):.2f}")
    finally:
        wm.terminate()
        xvfb.terminate()


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    if os.environ.get("TARNWICK_BENCH_BUS") != "1":
        os.environ["TARNWICK_BENCH_BUS"] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    main(os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) == 3 else 5)
