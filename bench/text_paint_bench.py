#!/usr/bin/env python3
"""Time from start to the first lines of a text painted on the screen: the real vorn-viewer
given the file, against WebKitGTK's MiniBrowser opening the same file itself (file:// address).

"Painted" is read off a private Xvfb screen with a white root window: build/bench/bench_text_paint
starts the program and reads the band x 40..640, y 200..400 of the screen (XGetImage) every few
milliseconds; the time from the start to the first reading with at least DARK_PIXELS dark pixels
counts. Every text begins with 60 lines of capital Ms, which darken that band in both programs
once drawn; nothing else either program draws reaches into it (title bars, tool bars and the
file's header are above it, and both windows are light).

  large   an 8 MiB and a 20 MB text, ours and MiniBrowser alternated, RUNS runs of each
  starts  twenty starts of ours with a small text, with a session bus (dbus-run-session) and
          without one: how many showed the text within START_CEILING s, and their times

Each is run quiet and then with every core busy (stress-ng --cpu N, N = the core count); the
figures are medians and 90th percentiles, with the load averages at the end of each set.

Usage: bench/text_paint_bench.py [BUILD_DIR] [large|starts|all] [RUNS]   (default: build all 7)
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from channel_bench import load, p90, sandbox_env, start_xvfb, stop  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
WHAT = sys.argv[2] if len(sys.argv) > 2 else "all"
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 7
VIEWER = os.path.join(BUILD, "vorn-viewer")
PAINT = os.path.join(BUILD, "bench", "bench_text_paint")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
SCREEN = (1280, 800)
BAND = (40, 200, 640, 400)  # left, top, right, bottom
DARK_PIXELS = 3000
LARGE_CEILING = 120
START_CEILING = 60
STARTS = 20

def text_file(path, size):
    """Plain ASCII: 60 lines of Ms, then numbered lines, exactly `size` bytes."""
    lines = ["M" * 78 + "\n"] * 60
    total = sum(map(len, lines))
    n = 0
    while total < size:
        n += 1
        line = "line %d of a long text, with some more words to make it a usual width\n" % n
        lines.append(line)
        total += len(line)
    data = "".join(lines).encode()[:size]
    with open(path, "wb") as f:
        f.write(data)


def time_to_text(command, env, ceiling):
    """Seconds from start to the first reading of the screen with text in the band, or None."""
    left, top, right, bottom = BAND
    out = subprocess.run([PAINT, str(left), str(top), str(right), str(bottom), str(DARK_PIXELS), str(ceiling), "--",
                          *command], env=env, capture_output=True, text=True).stdout.strip()
    # The reading is the last line; the program's own output (a session bus's) may come before.
    last = out.splitlines()[-1] if out else "none"
    return None if last == "none" else float(last)


def ours(path, env):
    return [VIEWER, path], dict(env, VORN_ALONE="1")


def minibrowser(path, env):
    return [MINIBROWSER, "file://" + path], env


def figures(times):
    got = [t for t in times if t is not None]
    if not got:
        return "none painted (n=%d)" % len(times)
    return "median %.2f s, p90 %.2f s (min %.2f, max %.2f; %d of %d painted)" % (
        statistics.median(got), p90(got), min(got), max(got), len(got), len(times))


def say(key, value):
    print("  %-36s %s  [%s]" % (key, value, load()), flush=True)


def large(env, root):
    files = {"8 MiB": 8 << 20, "20 MB": 20_000_000}
    for name, size in files.items():
        path = os.path.join(root, "text-%s.txt" % name.replace(" ", ""))
        text_file(path, size)
        sides = {"vorn-viewer": ours, "MiniBrowser": minibrowser}
        times = {side: [] for side in sides}
        for _ in range(RUNS):
            for side, make in sides.items():
                command, side_env = make(path, env)
                times[side].append(time_to_text(command, side_env, LARGE_CEILING))
        for side in sides:
            say("%s %s" % (name, side), figures(times[side]))


def starts(env, root):
    path = os.path.join(root, "small.txt")
    text_file(path, 8000)
    for bus in ("with a session bus", "without a session bus"):
        times = []
        for _ in range(STARTS):
            command, side_env = ours(path, env)
            if bus.startswith("with "):
                side_env = dict(side_env)
                side_env.pop("DBUS_SESSION_BUS_ADDRESS", None)
                command = ["dbus-run-session", "--"] + command
            times.append(time_to_text(command, side_env, START_CEILING))
        shown = sum(t is not None for t in times)
        say("starts %s" % bus, "%d of %d showed the text; %s" % (shown, len(times), figures(times)))


def main():
    for program in (VIEWER, MINIBROWSER, PAINT):
        if not os.access(program, os.X_OK):
            sys.exit("missing " + program)
    xvfb, display = start_xvfb(SCREEN, ["-wr"], own_session=True)  # a white root window
    root = tempfile.mkdtemp(prefix="text-paint-")
    env = sandbox_env(root, display)
    try:
        for label in ("quiet", "every core busy"):
            stress = None
            if label != "quiet":
                stress = subprocess.Popen(["stress-ng", "--cpu", str(os.cpu_count()), "--quiet"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                print("== %s (%s)" % (label, load()), flush=True)
                if WHAT in ("large", "all"):
                    large(env, root)
                if WHAT in ("starts", "all"):
                    starts(env, root)
            finally:
                if stress:
                    os.killpg(stress.pid, signal.SIGTERM)
                    stress.wait()
    finally:
        stop(xvfb)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
