#!/usr/bin/env python3
"""Start-up, file transfer and round-trip figures of the real vorn-viewer, each against named
references, in one run. Runs of the viewer and of its references alternate (A B C A B C ...),
so that a machine whose speed drifts affects both alike; each side runs 9 times and each figure
is given as median, mean, 90th percentile and spread over the runs, with the ratio of medians and
the load averages.

  start-up    spawn -> the page's first page_log line,  vs  WebKitGTK's MiniBrowser spawn -> its
              local page's load script reaching a loopback server
  open_file   a 256 MiB file into an ArrayBuffer in the page (page clock; byteLength checked),
              vs  a reader into a freshly allocated buffer of the file's size (bench_fresh_read):
              on this kind of machine first-touched memory, not the file, sets the limit,  vs
              a reader through one 128 KiB buffer, as cat reads (bench_fresh_read --cat); each
              reference on its own clock inside its process, from opening the file to the last
              byte, so that no side pays for a process start
  round trips small JSON commands per second, 9 runs of 5,000 (no reference)

Usage: bench/channel_bench.py [BUILD_DIR]   (default: build)
"""
import http.server
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
VIEWER = os.path.join(BUILD, "vorn-viewer")
FRESH_READ = os.path.join(BUILD, "bench", "bench_fresh_read")
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RUNS = 9
FILE_MIB = 256


# ---- shared by the benchmarks ------------------------------------------------------------------

def p90(values):
    v = sorted(values)
    return v[min(len(v) - 1, math.ceil(0.9 * len(v)) - 1)]


def summary(values, unit="ms"):
    """median, mean and 90th percentile of the runs, then their spread (standard deviation, min
    to max) and count."""
    v = sorted(values)
    sd = statistics.stdev(v) if len(v) > 1 else 0.0
    return ("median %.0f %s, mean %.0f, p90 %.0f  (sd %.0f, min %.0f, max %.0f, n=%d)"
            % (statistics.median(v), unit, statistics.mean(v), p90(v), sd, v[0], v[-1], len(v)))


def mode_groups(values):
    """The runs split where the largest jump between neighbouring values is more than half again
    the lower one: a fast and a slow mode, each its sorted runs; one group otherwise."""
    v = sorted(values)
    if len(v) < 2:
        return [v] if v else []
    k = max(range(1, len(v)), key=lambda i: v[i] / v[i - 1] if v[i - 1] > 0 else 0)
    if v[k - 1] <= 0 or v[k] / v[k - 1] < 1.5:
        return [v]
    return [v[:k], v[k:]]


def modes(values):
    """The modes of mode_groups(), each as its median and count."""
    return [(statistics.median(g), len(g)) for g in mode_groups(values)]


def modes_text(values, unit="ms"):
    found = modes(values)
    if len(found) < 2:
        return "one mode"
    return "two modes: %.0f %s (n=%d) and %.0f %s (n=%d)" % (found[0][0], unit, found[0][1], found[1][0], unit,
                                                            found[1][1])


def ratio_of_medians(ours, theirs):
    return statistics.median(ours) / statistics.median(theirs)


def load():
    """The load averages over 1, 5 and 15 minutes, as uptime prints them."""
    with open("/proc/loadavg") as f:
        return "load %s" % ", ".join(f.read().split()[:3])


def start_xvfb(size=(1600, 1200), extra=(), own_session=False):
    """A private Xvfb of the given size (extra: more of its options); its process and display."""
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % size, *extra, "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=own_session)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 1)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return proc, ":" + number.decode().strip()


def sandbox_env(root, display):
    env = dict(os.environ)
    for k in ("VORN_EVAL", "VORN_PAGE_LOG", "VORN_EVAL_WAIT", "VORN_ALONE"):
        env.pop(k, None)
    for d in ("home", "data", "config", "cache", "tmp", "run"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    os.chmod(os.path.join(root, "run"), 0o700)
    env.update(HOME=root + "/home", XDG_DATA_HOME=root + "/data", XDG_CONFIG_HOME=root + "/config",
               XDG_CACHE_HOME=root + "/cache", XDG_RUNTIME_DIR=root + "/run", TMPDIR=root + "/tmp",
               DISPLAY=display, NO_AT_BRIDGE="1", GTK_A11Y="none",
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + root + "/run/no-session-bus")
    return env


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def page_lines(log):
    try:
        with open(log) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def wait_line(log, prefix, proc, timeout=600):
    """The first page-log line that starts with `prefix`, waiting for it; a line of the page's
    own failure ("page bench: fail ...") ends the wait with an error."""
    end = time.perf_counter() + timeout
    while time.perf_counter() < end:
        for line in page_lines(log):
            if line.startswith(prefix):
                return line
            if line.startswith("page bench: fail"):
                raise RuntimeError(line)
        if proc.poll() is not None:
            raise ended_early(log, "the program (before it logged %s)" % prefix)
        time.sleep(0.002)
    raise RuntimeError("no line " + prefix)


def start_viewer(env, script, log, args=(), program=None):
    if os.path.exists(log):
        os.remove(log)
    env = dict(env, VORN_EVAL=script, VORN_PAGE_LOG=log, VORN_EVAL_WAIT="0")
    with open(log + ".err", "w") as err:  # kept for the message when the program ends early
        return subprocess.Popen([program or VIEWER, *args], env=env, stdout=subprocess.DEVNULL,
                                stderr=err, start_new_session=True)


def ended_early(log, what):
    with open(log + ".err", errors="replace") as f:
        tail = f.read().splitlines()[-8:]
    return RuntimeError(what + " ended early:\n" + "\n".join(tail))


def run_viewer(env, script, log, wait_for, timeout=120, args=()):
    """Runs the viewer with a script; answers (seconds to the first line holding wait_for, lines)."""
    t0 = time.perf_counter()
    proc = start_viewer(env, script, log, args)
    try:
        while time.perf_counter() - t0 < timeout:
            lines = page_lines(log)
            if any(wait_for in line for line in lines):
                return time.perf_counter() - t0, lines
            time.sleep(0.002)
        raise RuntimeError("the viewer did not answer in time")
    finally:
        stop(proc)


# The page waits before each run until the bench opens its gate: a file go-N in a folder that
# the page lists, so that the references run between the page's runs, not beside them.
GATE_JS = """
  const gate = async (folder, n) => {
    for (;;) {
      const listing = await vorn.invoke('list_dir', { path: folder });
      if (listing.entries.some((e) => e.name === 'go-' + n)) return;
      await new Promise((r) => setTimeout(r, 10));
    }
  };
"""


def open_gate(folder, n):
    with open(os.path.join(folder, "go-%d" % n), "w"):
        pass


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1000


def read_timed(cmd, size):
    """Milliseconds of a bench_fresh_read run on its own clock; it must have read `size` bytes."""
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.split()
    if int(out[0]) != size:
        raise RuntimeError("%s read %s bytes, not %d" % (" ".join(cmd), out[0], size))
    return float(out[2])


# ---- the figures -------------------------------------------------------------------------------

class LoopbackMark:
    """A loopback server that notes the first request after each arm()."""

    def __init__(self):
        arrived = self.arrived = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                arrived.set()
                self.send_response(204)
                self.end_headers()

            def log_message(self, *a):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.port = self.server.server_port


def startup(env, root, log):
    mark = LoopbackMark()
    page = os.path.join(root, "page.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>t</title><script>fetch('http://127.0.0.1:%d/up')</script>" % mark.port)
    ours, theirs = [], []
    for _ in range(RUNS):
        ours.append(run_viewer(env, "vorn.invoke('page_log', {level: 'bench', text: 'up'})", log, "page bench: up")[0]
                    * 1000)
        mark.arrived.clear()
        t0 = time.perf_counter()
        proc = subprocess.Popen([MINIBROWSER, "file://" + page], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        ok = mark.arrived.wait(60)
        theirs.append((time.perf_counter() - t0) * 1000)
        stop(proc)
        if not ok:
            raise RuntimeError("MiniBrowser did not load its page")
    mark.server.shutdown()
    print("start-up to the first page line (runs alternated; %s at the end):" % load())
    print("  vorn-viewer  " + summary(ours))
    print("  MiniBrowser  " + summary(theirs))
    print("  vorn-viewer / MiniBrowser, ratio of medians %.2f" % ratio_of_medians(ours, theirs))


def open_file(env, root, log):
    path = os.path.join(root, "big.bin")
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(FILE_MIB):
            f.write(block)
    size = FILE_MIB << 20
    gates = os.path.join(root, "gates-open")
    os.makedirs(gates)
    script = "(async () => {" + GATE_JS + """
      const log = (t) => vorn.invoke('page_log', { level: 'bench', text: t });
      for (let i = 0; i < %d; i++) {
        await gate(%r, i);
        const t0 = performance.now();
        let buffer = await vorn.invoke('open_file', { path: %r });
        const ms = performance.now() - t0;
        const n = new DataView(buffer).getUint32(0, true);
        const meta = JSON.parse(new TextDecoder().decode(new Uint8Array(buffer, 4, n)));
        const whole = meta.size === %d && buffer.byteLength === 4 + n + %d;
        await log('open ' + i + ' ' + buffer.byteLength + ' ' + whole + ' ' + ms);
        buffer = null;
      }
    })()""" % (RUNS + 1, gates, path, size, size)
    proc = start_viewer(env, script, log, args=[path])
    ours, cat, fresh = [], [], []
    try:
        for i in range(RUNS + 1):  # the first round warms up
            open_gate(gates, i)
            line = wait_line(log, "page bench: open %d " % i, proc)
            *_, length, whole, ms = line.split()
            if whole != "true":
                raise RuntimeError("open_file answered %s bytes, not the whole file" % length)
            c = read_timed([FRESH_READ, "--cat", path], size)
            r = read_timed([FRESH_READ, path], size)
            if i:
                ours.append(float(ms))
                cat.append(c)
                fresh.append(r)
    finally:
        stop(proc)
    mb = size / 1e6
    rate = lambda ms: mb / (ms / 1000)  # noqa: E731
    print("open_file of %d MiB into the page (byteLength checked; runs alternated with the references; %s at the end):"
          % (FILE_MIB, load()))
    print("  open_file (page clock)        " + summary(ours) + "  -> %.0f MB/s at the median"
          % rate(statistics.median(ours)))
    print("  fresh-buffer read (own clock) " + summary(fresh) + "  -> %.0f MB/s" % rate(statistics.median(fresh)))
    print("  128 KiB-buffer read, as cat   " + summary(cat) + "  -> %.0f MB/s" % rate(statistics.median(cat)))
    print("  ratio of medians (time): open_file / fresh-buffer read %.2f, open_file / 128 KiB-buffer read %.2f"
          % (ratio_of_medians(ours, fresh), ratio_of_medians(ours, cat)))


def round_trips(env, log):
    script = """(async () => {
      const n = 5000;
      for (let i = 0; i < 200; i++) await vorn.invoke('vorn_version');
      for (let run = 0; run < %d; run++) {
        const t0 = performance.now();
        for (let i = 0; i < n; i++) await vorn.invoke('vorn_version');
        const ms = performance.now() - t0;
        await vorn.invoke('page_log', { level: 'bench', text: 'rt ' + (n / (ms / 1000)) });
      }
      await vorn.invoke('page_log', { level: 'bench', text: 'rt done' });
    })()""" % RUNS
    _, lines = run_viewer(env, script, log, "page bench: rt done")
    rates = [float(l.split()[-1]) for l in lines if l.startswith("page bench: rt ") and "done" not in l]
    print("small JSON round trips (vorn_version), calls per second, 5,000 calls a run (no reference; %s):" % load())
    print("  round trips  " + summary(rates, "/s"))


def main():
    for tool in (VIEWER, FRESH_READ):
        if not os.path.exists(tool):
            sys.exit("build it first: " + tool)
    xvfb, display = start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    try:
        env = sandbox_env(root, display)
        log = os.path.join(root, "page.log")
        print("Vorn channel benchmarks, %s, %d processors, %s"
              % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load()))
        startup(env, root, log)
        open_file(env, root, log)
        round_trips(env, log)
    finally:
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
