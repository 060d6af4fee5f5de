#!/usr/bin/env python3
"""H.264 decoding of a 1080p film (250 pictures, x264 with B-frames) through the two roads a
picture takes, against their reference: a plain loop over the same OpenH264 library in one thread
that makes the same packets in buffers used again and again (bench_h264 reference).

  page road       the real vorn-viewer under a private Xvfb, its page doing what the film player
                  does: h264_open, the 250 access units through h264_decode with sequence
                  numbers and four requests in flight, h264_flush until no picture comes,
                  h264_close; each picture arrives in the page as an ArrayBuffer. One round per
                  run in the same page (the program stays up), waiting at a gate between rounds
                  so that the other sides run between them, never beside them. Wall time on the
                  page's clock; CPU time of the program's whole process tree (host, web process,
                  network process and any other), from /proc, each part also on its own
  sequenced path  the same commands called on the host directly (bench_h264 sequenced): the
                  host's part of the road alone
  reference       the plain loop making packets (bench_h264 reference)
  plain loop      the plain loop without packets, and ffmpeg -threads 1 with its own decoder

bench_h264 runs are whole processes (wall, user and system time from wait4) and also tell the
same of their decoding alone; a page round has no process start, library load or film read, so
the page road is compared with the reference's decoding alone (and, beside it, with its whole
process). The runs alternate (one of each side, RUNS times, each round starting with the next
side, after a warm-up round); each figure is the median and 90th percentile over the runs, in
total and per picture, with the ratios of medians and the load averages.

Where the page road's cost beyond the host's goes (perf record of the host and the web process
over a round, and each thread's CPU time from /proc): in the web process, the engine making each
picture's ArrayBuffer (fresh memory: its page faults, the zero-filling, and giving the pages back
with madvise and munmap), about as much CPU as the decoder itself; the one copy of the picture from
the memory file into that buffer (pread), which runs beside the page's thread; the IPC threads of
both processes, a tenth or two. The first is the engine's own: buffers it did not make would need
its guarded memory switched off. Per round of 250 pictures on this machine: the page's thread
2.4 s, the copies beside it 1.3 s, the decoder about 3 s.

Usage: bench/h264_bench.py [BUILD_DIR] [RUNS]   (default: build, 7; needs ffmpeg with libx264,
libopenh264-7 and Xvfb)
"""
import hashlib
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_bench as cb  # noqa: E402  (Xvfb, sandbox, the viewer, gates)

BUILD = cb.BUILD
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
BENCH = os.path.join(BUILD, "bench", "bench_h264")
LIBRARY = os.path.realpath("/usr/lib/x86_64-linux-gnu/libopenh264.so.7")
PICTURES = 250
TICK = os.sysconf("SC_CLK_TCK")


def load():
    with open("/proc/loadavg") as f:
        return "load " + " ".join(f.read().split()[:3])


def p90(values):
    v = sorted(values)
    return v[min(len(v) - 1, math.ceil(0.9 * len(v)) - 1)]


def run(cmd):
    """Wall, user and system seconds of the whole process, and its output."""
    out = tempfile.TemporaryFile()
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    out.seek(0)
    text = out.read().decode()
    if proc.returncode != 0:
        raise RuntimeError("%s ended with %d" % (cmd[0], proc.returncode))
    return {"wall": wall, "user": usage.ru_utime, "sys": usage.ru_stime, "cpu": usage.ru_utime + usage.ru_stime,
            "out": text}


def ours(mode, stream):
    def side():
        r = run([BENCH, mode, LIBRARY, stream])
        pictures, wall, user, sys_ = r["out"].split()
        if int(pictures) != PICTURES:
            raise RuntimeError("%s answered %s pictures, not %d" % (mode, pictures, PICTURES))
        r.update({"decode wall": float(wall), "decode user": float(user), "decode sys": float(sys_),
                  "decode cpu": float(user) + float(sys_)})
        return r
    return side


def ffmpeg(stream):
    def side():
        return run(["ffmpeg", "-nostdin", "-loglevel", "error", "-threads", "1", "-i", stream, "-f", "null", "-"])
    return side


# ---- the page road ------------------------------------------------------------------------------

def process_tree(root):
    """The process `root` and all its descendants, each as (pid, part): host, web, network, other."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    parts = []
    for pid in found:
        try:
            with open("/proc/%d/comm" % pid) as f:
                comm = f.read().strip()
        except OSError:
            continue
        # The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
        part = ("host" if pid == root else "web" if comm.startswith("WebKitWebProc") else
                "network" if comm.startswith("WebKitNetwork") else "other")
        parts.append((pid, part))
    return parts


def tree_cpu(root):
    """User and system seconds so far of each part of the process tree (a process's own figures
    hold those of its threads that have ended)."""
    cpu = {"host": [0.0, 0.0], "web": [0.0, 0.0], "network": [0.0, 0.0], "other": [0.0, 0.0]}
    for pid, part in process_tree(root):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        cpu[part][0] += int(fields[11]) / TICK
        cpu[part][1] += int(fields[12]) / TICK
    return cpu


PAGE_JS = """(async () => {""" + cb.GATE_JS + """
  const log = (t) => vorn.invoke('page_log', { level: 'bench', text: t });
  try {
    const path = %(stream)r;
    const size = await vorn.invoke('file_size', { path });
    const bytes = new Uint8Array(await vorn.invoke('read_range', { path, offset: 0, length: size }));
    const starts = [];
    for (let i = 0; i + 3 < bytes.length; i++) {
      if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1 && (bytes[i + 3] & 0x1f) === 9)
        starts.push(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
    }
    starts.push(bytes.length);
    const units = starts.slice(0, -1).map((s, k) => bytes.subarray(s, starts[k + 1]));
    for (let round = 0; round < %(rounds)d; round++) {
      await gate(%(gates)r, round);
      await log('ready ' + round);
      await new Promise((r) => setTimeout(r, 50));  // the bench takes its first reading meanwhile
      const t0 = performance.now();
      const id = await vorn.invoke('h264_open');
      let pictures = 0, seq = 0;
      const inFlight = new Set();
      for (let i = 0; i < units.length; i++) {
        const p = vorn.invoke('h264_decode', units[i], { 'x-vorn-decoder': id, 'x-vorn-stamp': i, 'x-vorn-seq': seq++ })
          .then((b) => { if (b.byteLength >= 12) pictures++; });
        inFlight.add(p);
        p.finally(() => inFlight.delete(p));
        if (inFlight.size >= 4) await Promise.race(inFlight);
      }
      await Promise.all(inFlight);
      for (;;) {
        const b = await vorn.invoke('h264_flush', { id, seq: seq++ });
        if (b.byteLength < 12) break;
        pictures++;
      }
      await vorn.invoke('h264_close', { id });
      await log('end ' + round + ' ' + pictures + ' ' + (performance.now() - t0));
    }
  } catch (e) {
    await log('fail ' + e);
  }
})()"""


class PageRoad:
    """The viewer with its page waiting at the gate of its next round."""

    def __init__(self, root, env, stream, rounds):
        library = open(LIBRARY, "rb").read()
        name = "libopenh264-bench.so"
        folder = os.path.join(root, "data", "com.brevak.vornviewer", "openh264")
        os.makedirs(folder, mode=0o700)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(library)
        with open(os.path.join(folder, "on"), "w") as f:
            f.write("on")
        self.gates = os.path.join(root, "gates-h264")
        os.makedirs(self.gates)
        env = dict(env, VORN_OPENH264_FILE=name, VORN_OPENH264_SHA256=hashlib.sha256(library).hexdigest(),
                   VORN_OPENH264_SERVER="https://127.0.0.1:1")
        self.log = os.path.join(root, "page.log")
        script = PAGE_JS % {"stream": stream, "rounds": rounds, "gates": self.gates}
        self.proc = cb.start_viewer(env, script, self.log, args=[stream])
        self.round = 0

    def side(self):
        n = self.round
        self.round += 1
        cb.open_gate(self.gates, n)
        cb.wait_line(self.log, "page bench: ready %d" % n, self.proc)
        before = tree_cpu(self.proc.pid)
        line = cb.wait_line(self.log, "page bench: end %d " % n, self.proc)
        after = tree_cpu(self.proc.pid)
        *_, pictures, ms = line.split()
        # A miscounted round is told, not hidden, and still timed: the page's engine now and again
        # loses what its own promise reactions stored, under load (see the test of this road).
        if int(pictures) != PICTURES:
            print("  page road, round %d: the page counted %s pictures, not %d" % (n, pictures, PICTURES), flush=True)
        r = {"wall": float(ms) / 1000, "miscounted": int(int(pictures) != PICTURES)}
        for part in after:
            r[part + " user"] = after[part][0] - before[part][0]
            r[part + " sys"] = after[part][1] - before[part][1]
            r[part + " cpu"] = r[part + " user"] + r[part + " sys"]
        for kind in ("user", "sys", "cpu"):
            r[kind] = sum(r["%s %s" % (part, kind)] for part in after)
        return r

    def stop(self):
        cb.stop(self.proc)


def figure(runs, key):
    values = [r[key] * 1000 for r in runs]
    med, top = statistics.median(values), p90(values)
    return "%6.0f / %5.0f ms (%5.2f / %5.2f ms a picture)" % (med, top, med / PICTURES, top / PICTURES)


def main():
    for tool in (BENCH, cb.VIEWER, "ffmpeg", "Xvfb"):
        if not shutil.which(tool) and not os.path.exists(tool):
            sys.exit("needed first: " + tool)
    work = tempfile.mkdtemp(prefix="vorn-h264-bench-")
    xvfb, display = cb.start_xvfb()
    page = None
    try:
        print("H.264 decoding benchmark, %s, %d processors, %s"
              % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load()))
        # Ten seconds of 1080p at 25 pictures a second: x264 high profile with B-frames, as films are.
        stream = os.path.join(work, "film.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25", "-frames:v", str(PICTURES), "-c:v", "libx264",
                        "-preset", "fast", "-x264-params", "aud=1", "-f", "h264", stream], check=True)
        root = os.path.join(work, "viewer")
        page = PageRoad(root, cb.sandbox_env(root, display), stream, RUNS + 1)
        sides = [("page road", page.side), ("sequenced path", ours("sequenced", stream)),
                 ("reference", ours("reference", stream)), ("plain loop, no packets", ours("plain", stream)),
                 ("ffmpeg -threads 1", ffmpeg(stream))]
        runs = {name: [] for name, _ in sides}
        for name, side in sides:  # a warm-up round, not counted
            side()
        for i in range(RUNS):
            for k in range(len(sides)):
                name, side = sides[(i + k) % len(sides)]
                runs[name].append(side())

        print("\n1080p, %d pictures, %d runs of each side, alternated (%s at the end);"
              " median / p90 of the runs:" % (PICTURES, RUNS, load()))
        for name, _ in sides:
            print("  %s" % name)
            first = runs[name][0]
            rows = [("wall", "whole process, wall" if name != "page road" else "round, wall (page clock)"),
                    ("cpu", "whole process, CPU" if name != "page road" else "round, CPU of the tree"),
                    ("user", "  user"), ("sys", "  system")]
            if name == "page road":
                rows += [(part + " cpu", "  " + part) for part in ("host", "web", "network", "other")]
            if "decode wall" in first:
                rows += [("decode wall", "decoding alone, wall"), ("decode cpu", "decoding alone, CPU")]
            for key, label in rows:
                print("    %-26s %s" % (label, figure(runs[name], key)))
        med = lambda name, key: statistics.median(r[key] for r in runs[name])  # noqa: E731
        p, s, ref = "page road", "sequenced path", "reference"
        print("  page road / reference decoding alone, ratio of medians: wall %.2f (goal <= 1.2), CPU %.2f"
              " (goal <= 1.5); host part alone %.2f, web process %.2f"
              % (med(p, "wall") / med(ref, "decode wall"), med(p, "cpu") / med(ref, "decode cpu"),
                 med(p, "host cpu") / med(ref, "decode cpu"), med(p, "web cpu") / med(ref, "decode cpu")))
        print("  page road rounds whose count of pictures was wrong: %d of %d"
              % (sum(r["miscounted"] for r in runs[p]), len(runs[p])))
        print("  page road / reference whole process: wall %.2f, CPU %.2f"
              % (med(p, "wall") / med(ref, "wall"), med(p, "cpu") / med(ref, "cpu")))
        print("  sequenced path / reference, whole process: wall %.2f (goal <= 1.05), CPU %.2f (goal <= 1.2),"
              " user %.2f, system %.2f; decoding alone: wall %.2f, CPU %.2f"
              % (med(s, "wall") / med(ref, "wall"), med(s, "cpu") / med(ref, "cpu"),
                 med(s, "user") / med(ref, "user"), med(s, "sys") / med(ref, "sys"),
                 med(s, "decode wall") / med(ref, "decode wall"), med(s, "decode cpu") / med(ref, "decode cpu")))
        print("  sequenced path / ffmpeg -threads 1, whole process: wall %.2f, CPU %.2f"
              % (med(s, "wall") / med("ffmpeg -threads 1", "wall"), med(s, "cpu") / med("ffmpeg -threads 1", "cpu")))
    finally:
        if page:
            page.stop()
        xvfb.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
