#!/usr/bin/env python3
"""The folder listing and the media address, each against a named reference, in one run. Runs
alternate (A B A B ...), each side 7 times after one warm-up round, and each figure is given as
median, mean, 90th percentile and spread, with the ratio of medians and the load averages.

  list_dir      a folder of 100,000 files listed from the page through the command channel
                (page clock: call to parsed answer, every entry counted),  vs  the work of
                ls -l -v on its own clock inside its process (bench_list_folder: every entry's
                information, version order, a long line each, to /dev/null), so that no side
                pays for a process start; GNU ls -l -v itself, a whole process, is shown beside
  media address the page fetch()ing a 512 MiB file through the media address in 4 MiB ranges
                (the media probe, which admits fetch() of that origin),  vs  the same web engine
                (WebKitGTK's MiniBrowser) fetch()ing the same file from nginx on loopback in
                4 MiB ranges. Neither can reach cat's speed through WebKitGTK, so the engine's
                own network road is the reference; the goal is at least 1.0x it.

Usage: bench/folder_media_bench.py [BUILD_DIR] [list|media]   (default: build, both; needs nginx)
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_bench as cb  # noqa: E402  (Xvfb, sandbox, gates and statistics)

RUNS = 7
MEDIA_RUNS = 7
FILES = 100000
MEDIA_MIB = 512
PIECE = 4 << 20
PROBE = os.path.join(cb.BUILD, "tests", "vorn-media-probe")
LIST_FOLDER = os.path.join(cb.BUILD, "bench", "bench_list_folder")


def list_dir(env, root, log):
    folder = os.path.join(root, "many")
    os.makedirs(folder)
    for i in range(1, FILES + 1):
        open(os.path.join(folder, "file %d.txt" % i), "w").close()
    gates = os.path.join(root, "gates-list")
    os.makedirs(gates)
    script = "(async () => {" + cb.GATE_JS + """
      const log = (t) => vorn.invoke('page_log', { level: 'bench', text: t });
      for (let i = 0; i < %d; i++) {
        await gate(%r, i);
        const t0 = performance.now();
        const listing = await vorn.invoke('list_dir', { path: %r });
        const ms = performance.now() - t0;
        await log('list ' + i + ' ' + listing.entries.length + ' ' + ms);
      }
    })()""" % (RUNS + 1, gates, folder)
    proc = cb.start_viewer(env, script, log)
    ours, reference, ls = [], [], []
    try:
        for i in range(RUNS + 1):  # the first round warms up
            cb.open_gate(gates, i)
            *_, entries, ms = cb.wait_line(log, "page bench: list %d " % i, proc).split()
            if int(entries) != FILES:
                raise RuntimeError("list_dir answered %s entries" % entries)
            listed, own_ms = subprocess.run([LIST_FOLDER, folder], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                            text=True, check=True).stderr.split()
            if int(listed) != FILES:
                raise RuntimeError("bench_list_folder listed %s entries" % listed)
            t = cb.timed(["ls", "-l", "-v", folder])
            if i:
                ours.append(float(ms))
                reference.append(float(own_ms))
                ls.append(t)
    finally:
        cb.stop(proc)
    print("list_dir of %d files from the page (runs alternated with the references; %s at the end):"
          % (FILES, cb.load()))
    print("  list_dir (page clock)                " + cb.summary(ours))
    print("  ls -l -v's work (own clock)          " + cb.summary(reference))
    print("  ls -l -v, a whole process (start in) " + cb.summary(ls))
    print("  list_dir / ls -l -v's work, ratio of medians %.2f (goal <= 1.0);  / ls -l -v as a whole process %.2f"
          % (cb.ratio_of_medians(ours, reference), cb.ratio_of_medians(ours, ls)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_nginx(root, port):
    web = os.path.join(root, "web")
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
worker_processes 1;
pid %(r)s/nginx.pid;
error_log %(r)s/nginx-error.log;
events { worker_connections 64; }
http {
  log_format uri '$request_uri';
  access_log %(r)s/nginx-access.log uri;
  client_body_temp_path %(r)s/nginx-body;
  proxy_temp_path %(r)s/nginx-proxy;
  fastcgi_temp_path %(r)s/nginx-fastcgi;
  uwsgi_temp_path %(r)s/nginx-uwsgi;
  scgi_temp_path %(r)s/nginx-scgi;
  types { text/html html; application/octet-stream bin; }
  sendfile on;
  server {
    listen 127.0.0.1:%(p)d;
    root %(w)s;
    location /gates/ { add_header Cache-Control no-store; }
  }
}
""" % {"r": root, "p": port, "w": web})
    proc = subprocess.Popen(["nginx", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(2000):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.005)
    raise RuntimeError("nginx did not start")


# The pass both pages make: the whole file in 4 MiB ranges, every byte counted.
FETCH_PASS = """
  const pass = async (url, size) => {
    const t0 = performance.now();
    let total = 0;
    for (let offset = 0; offset < size; offset += %d) {
      const last = Math.min(offset + %d, size) - 1;
      const response = await fetch(url, { headers: { Range: 'bytes=' + offset + '-' + last }, cache: 'no-store' });
      if (response.status !== 206) throw new Error('status ' + response.status + ' at ' + offset);
      total += (await response.arrayBuffer()).byteLength;
    }
    if (total !== size) throw new Error('read ' + total + ' of ' + size);
    return performance.now() - t0;
  };
""" % (PIECE, PIECE)


def media(env, root, log):
    web = os.path.join(root, "web")
    os.makedirs(os.path.join(web, "gates"))
    os.chmod(root, 0o711)  # nginx's workers run as another user
    for folder in (web, os.path.join(web, "gates")):
        os.chmod(folder, 0o755)
    path = os.path.join(web, "big.bin")
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(MEDIA_MIB):
            f.write(block)
    size = MEDIA_MIB << 20
    port = free_port()
    nginx = start_nginx(root, port)
    with open(os.path.join(web, "fetch.html"), "w") as f:
        f.write("<!doctype html><title>fetch</title><script>" + FETCH_PASS + """
          const report = (text) => fetch('/report?' + encodeURIComponent(text), { cache: 'no-store' });
          (async () => {
            try {
              for (let i = 0; i < %d; i++) {
                for (;;) {
                  const open = await fetch('/gates/go-' + i, { cache: 'no-store' });
                  if (open.ok) break;
                  await new Promise((r) => setTimeout(r, 10));
                }
                await report('pass ' + i + ' ' + await pass('/big.bin', %d));
              }
            } catch (e) {
              await report('fail ' + e);
            }
          })();
        </script>""" % (MEDIA_RUNS + 1, size))
    probe_gates = os.path.join(root, "gates-media")
    os.makedirs(probe_gates)
    probe_script = "(async () => {" + cb.GATE_JS + FETCH_PASS + """
      const log = (t) => vorn.invoke('page_log', { level: 'bench', text: t });
      try {
        const url = await vorn.invoke('media_url', { path: %r });
        for (let i = 0; i < %d; i++) {
          await gate(%r, i);
          await log('pass ' + i + ' ' + await pass(url, %d));
        }
      } catch (e) {
        await log('fail ' + e);
      }
    })()""" % (path, MEDIA_RUNS + 1, probe_gates, size)
    access = os.path.join(root, "nginx-access.log")

    def report(prefix, browser):
        end = time.perf_counter() + 600
        while time.perf_counter() < end:
            try:
                with open(access) as f:
                    for line in f:
                        text = urllib.parse.unquote(line.strip().split("?", 1)[-1])
                        if text.startswith("fail"):
                            raise RuntimeError("MiniBrowser: " + text)
                        if text.startswith(prefix):
                            return text
            except FileNotFoundError:
                pass
            if browser.poll() is not None:
                raise RuntimeError("MiniBrowser ended")
            time.sleep(0.01)
        raise RuntimeError("no report " + prefix)

    probe = cb.start_viewer(env, probe_script, log, args=[path], program=PROBE)
    browser = subprocess.Popen([cb.MINIBROWSER, "http://127.0.0.1:%d/fetch.html" % port], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    ours, theirs = [], []
    try:
        for i in range(MEDIA_RUNS + 1):  # the first round warms up
            cb.open_gate(probe_gates, i)
            line = None
            while line is None:
                for l in cb.page_lines(log):
                    if l.startswith("page bench: fail"):
                        raise RuntimeError(l)
                    if l.startswith("page bench: pass %d " % i):
                        line = l
                if probe.poll() is not None:
                    raise cb.ended_early(log, "the media probe (status %s)" % probe.returncode)
                time.sleep(0.01)
            cb.open_gate(os.path.join(web, "gates"), i)
            theirs_ms = float(report("pass %d " % i, browser).split()[-1])
            if i:
                ours.append(float(line.split()[-1]))
                theirs.append(theirs_ms)
    finally:
        cb.stop(probe)
        cb.stop(browser)
        nginx.terminate()
        nginx.wait()
    mb = size / 1e6
    print("fetch() of a %d MiB file in 4 MiB ranges, same web engine (runs alternated; %s at the end):"
          % (MEDIA_MIB, cb.load()))
    print("  media address   " + cb.summary(ours) + "  -> %.0f MB/s at the median" % (mb / (statistics.median(ours) / 1000)))
    print("  nginx loopback  " + cb.summary(theirs) + "  -> %.0f MB/s" % (mb / (statistics.median(theirs) / 1000)))
    print("  media address / nginx, ratio of medians (time) %.2f; in rate %.2f (goal >= 1.0)"
          % (cb.ratio_of_medians(ours, theirs), cb.ratio_of_medians(theirs, ours)))


def main():
    for tool in (cb.VIEWER, PROBE, LIST_FOLDER):
        if not os.path.exists(tool):
            sys.exit("build it first: " + tool)
    if not shutil.which("nginx"):
        sys.exit("nginx is needed (scripts/install-deps.sh installs it)")
    xvfb, display = cb.start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    try:
        env = cb.sandbox_env(root, display)
        log = os.path.join(root, "page.log")
        print("Vorn folder and media benchmarks, %s, %d processors, %s"
              % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), cb.load()))
        if "media" not in sys.argv[2:]:
            list_dir(env, root, log)
        if "list" not in sys.argv[2:]:
            media(env, root, log)
    finally:
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
