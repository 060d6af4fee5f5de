#!/usr/bin/env python3
"""H.264 decoding of a 1080p film (250 pictures) through the sequenced path (h264_decode with
sequence numbers, four requests in flight, each picture answered as a packet and let go of once
answered), against its reference: a plain loop over the same OpenH264 library in one thread that
makes the same packets in buffers used again and again. Also shown: the plain loop without packets,
and `ffmpeg -threads 1` decoding the same stream to null with its own decoder.

Every side is a whole process (build/bench/bench_h264, or ffmpeg), timed here from its start to
its end: wall time, and user and system CPU time of the whole process (wait4); bench_h264 also
tells the same of its decoding alone. The runs alternate (one of each side, RUNS times, each
round starting with the next side); each figure is the median and 90th percentile over the runs,
in total and per picture, with the ratios of medians and the load averages.

Usage: bench/h264_bench.py [BUILD_DIR] [RUNS]   (default: build, 7; needs ffmpeg with libx264 and
libopenh264-7)
"""
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
BENCH = os.path.join(BUILD, "bench", "bench_h264")
LIBRARY = os.path.realpath("/usr/lib/x86_64-linux-gnu/libopenh264.so.7")
PICTURES = 250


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


def figure(runs, key):
    values = [r[key] * 1000 for r in runs]
    med, top = statistics.median(values), p90(values)
    return "%6.0f / %5.0f ms (%5.2f / %5.2f ms a picture)" % (med, top, med / PICTURES, top / PICTURES)


def main():
    for tool in (BENCH, "ffmpeg"):
        if not shutil.which(tool) and not os.path.exists(tool):
            sys.exit("needed first: " + tool)
    work = tempfile.mkdtemp(prefix="vorn-h264-bench-")
    try:
        print("H.264 decoding benchmark, %s, %d processors, %s"
              % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load()))
        # Ten seconds of 1080p at 25 pictures a second: x264 high profile with B-frames, as films are.
        stream = os.path.join(work, "film.h264")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25", "-frames:v", str(PICTURES), "-c:v", "libx264",
                        "-preset", "fast", "-x264-params", "aud=1", "-f", "h264", stream], check=True)
        sides = [("sequenced path", ours("sequenced", stream)), ("reference", ours("reference", stream)),
                 ("plain loop, no packets", ours("plain", stream)), ("ffmpeg -threads 1", ffmpeg(stream))]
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
            for key, label in (("wall", "whole process, wall"), ("cpu", "whole process, CPU"),
                               ("user", "  user"), ("sys", "  system")):
                print("    %-22s %s" % (label, figure(runs[name], key)))
            if "decode wall" in runs[name][0]:
                for key, label in (("decode wall", "decoding alone, wall"), ("decode cpu", "decoding alone, CPU")):
                    print("    %-22s %s" % (label, figure(runs[name], key)))
        med = lambda name, key: statistics.median(r[key] for r in runs[name])  # noqa: E731
        s, ref = "sequenced path", "reference"
        print("  sequenced path / reference, ratio of medians, whole process: wall %.2f (goal <= 1.05),"
              " CPU %.2f (goal <= 1.2), user %.2f, system %.2f"
              % (med(s, "wall") / med(ref, "wall"), med(s, "cpu") / med(ref, "cpu"),
                 med(s, "user") / med(ref, "user"), med(s, "sys") / med(ref, "sys")))
        print("  the same, decoding alone: wall %.2f, CPU %.2f"
              % (med(s, "decode wall") / med(ref, "decode wall"), med(s, "decode cpu") / med(ref, "decode cpu")))
        print("  sequenced path / ffmpeg -threads 1, whole process: wall %.2f, CPU %.2f"
              % (med(s, "wall") / med("ffmpeg -threads 1", "wall"), med(s, "cpu") / med("ffmpeg -threads 1", "cpu")))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
