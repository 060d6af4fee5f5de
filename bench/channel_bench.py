#!/usr/bin/env python3
"""Start-up, file transfer and round-trip figures of the real vorn-viewer, each against a named
reference, in one run:

  start-up    spawn -> the page's first page_log line,  vs  WebKitGTK's MiniBrowser spawn -> its
              local page's load script reaching a loopback server
  open_file   a 256 MiB file into an ArrayBuffer in the page (MB/s),  vs  cat FILE > /dev/null
  round trips small JSON commands per second (no reference)

Usage: bench/channel_bench.py [BUILD_DIR]   (default: build)
"""
import http.server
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
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
RUNS = 7
FILE_MIB = 256


def start_xvfb():
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1200x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def run_viewer(env, script, log, wait_for, timeout=120, args=()):
    """Runs the viewer with a script; answers (seconds to the first line matching, lines)."""
    if os.path.exists(log):
        os.remove(log)
    env = dict(env, VORN_EVAL=script, VORN_PAGE_LOG=log, VORN_EVAL_WAIT="0")
    t0 = time.perf_counter()
    proc = subprocess.Popen([VIEWER, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        while time.perf_counter() - t0 < timeout:
            if os.path.exists(log):
                with open(log) as f:
                    lines = f.read().splitlines()
                if any(wait_for in line for line in lines):
                    return time.perf_counter() - t0, lines
            time.sleep(0.002)
        raise RuntimeError("the viewer did not answer in time")
    finally:
        stop(proc)


def minibrowser_startup(env, root):
    arrived = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            arrived.set()
            self.send_response(204)
            self.end_headers()

        def log_message(self, *a):
            pass

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    page = os.path.join(root, "page.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>t</title><script>fetch('http://127.0.0.1:%d/up')</script>" % server.server_port)
    times = []
    for _ in range(RUNS):
        arrived.clear()
        t0 = time.perf_counter()
        proc = subprocess.Popen([MINIBROWSER, "file://" + page], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        ok = arrived.wait(60)
        times.append(time.perf_counter() - t0)
        stop(proc)
        if not ok:
            raise RuntimeError("MiniBrowser did not load its page")
    server.shutdown()
    return times


def main():
    if not os.path.exists(VIEWER):
        sys.exit("build the viewer first: " + VIEWER)
    xvfb, display = start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    try:
        env = sandbox_env(root, display)
        log = os.path.join(root, "page.log")

        # Start-up.
        ours = [run_viewer(env, "vorn.invoke('page_log', {level: 'bench', text: 'up'})", log, "page bench: up")[0]
                for _ in range(RUNS)]
        theirs = minibrowser_startup(env, root)
        print("start-up to the first page line: vorn-viewer %.0f ms (median of %d)   MiniBrowser %.0f ms   ratio %.2f"
              % (statistics.median(ours) * 1000, RUNS, statistics.median(theirs) * 1000,
                 statistics.median(ours) / statistics.median(theirs)))

        # open_file of a 256 MiB file, against cat.
        path = os.path.join(root, "big.bin")
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(FILE_MIB):
                f.write(block)
        cat_times = []
        for _ in range(RUNS):
            t0 = time.perf_counter()
            subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)
            cat_times.append(time.perf_counter() - t0)
        script = """(async () => {
          for (let i = 0; i < %d; i++) {
            const t0 = performance.now();
            let buffer = await vorn.invoke('open_file', { path: %r });
            const ms = performance.now() - t0;
            await vorn.invoke('page_log', { level: 'bench', text: 'open ' + buffer.byteLength + ' ' + ms });
            buffer = null;
          }
          await vorn.invoke('page_log', { level: 'bench', text: 'open done' });
        })()""" % (2 * RUNS, path)
        _, lines = run_viewer(env, script, log, "page bench: open done", args=[path])
        open_ms = [float(l.split()[-1]) for l in lines if l.startswith("page bench: open ") and "done" not in l]
        mb = FILE_MIB * 1048576 / 1e6
        ours_mbs = mb / (statistics.median(open_ms) / 1000)
        cat_mbs = mb / statistics.median(cat_times)
        print("open_file of %d MiB into the page: %.0f MB/s (median of %d; best %.0f)   cat %.0f MB/s   ratio %.2f (goal >= 0.3)"
              % (FILE_MIB, ours_mbs, len(open_ms), mb / (min(open_ms) / 1000), cat_mbs, ours_mbs / cat_mbs))
        print("  each run, ms: " + " ".join("%.0f" % t for t in open_ms))

        # Small JSON round trips.
        script = """(async () => {
          const n = 5000;
          for (let i = 0; i < 200; i++) await vorn.invoke('vorn_version');
          const t0 = performance.now();
          for (let i = 0; i < n; i++) await vorn.invoke('vorn_version');
          const s = (performance.now() - t0) / 1000;
          await vorn.invoke('page_log', { level: 'bench', text: 'rt ' + (n / s) });
        })()"""
        _, lines = run_viewer(env, script, log, "page bench: rt")
        rate = [float(l.split()[-1]) for l in lines if l.startswith("page bench: rt")][0]
        print("small JSON round trips: %.0f per second" % rate)
    finally:
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
