#!/usr/bin/env python3
"""Appending to a scratch file from the page, against a plain writer, in one run; the runs
alternate (page, writer, dd, then writer, dd, page, ...: each round starts with the next side),
each side 7 times after one warm-up round:

  scratch_append  1 GiB sent by the page in 32 MiB pieces (32 awaited scratch_append calls after
                  scratch_begin) into a scratch file in the sandbox's temporary folder; the page's
                  clock, from the first call to the last answer
  reference       build/bench/bench_write_pieces: the same 32 pieces (the same bytes) written from
                  one buffer with write(2) into a new file in the same folder; its own clock,
                  from opening the file to closing it
  dd              dd if=/dev/zero bs=32M count=32 into the same folder, a whole process; shown for
                  comparison with earlier figures: on these machines dd into fresh page cache is
                  bimodal (about 0.3 s or 1.3 to 2.8 s for 1 GiB), which is why the writer above
                  is the reference

Nothing is flushed to the disk at the end: each side measures what a writer waits for. Every
file is removed after its run, outside the clocks (the page with scratch_discard).

On the disk's file system, a 1 GiB write into fresh page cache is bimodal here (the kernel's
writeback of other programs' data sometimes holds writers back): each side's runs are also split
into their fast and slow modes when they have two, and each mode of the page is compared with the
same mode of the writer (fast against fast: the medians of all runs depend on how many runs land
in the slow mode). FOLDER puts the files elsewhere, for instance on a tmpfs such as /dev/shm, to
take the disk out of both sides.

Usage: bench/scratch_bench.py [BUILD_DIR] [RUNS] [FOLDER]   (default: build, 7, the temporary folder)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_bench as cb  # noqa: E402  (the viewer, Xvfb, sandbox, gates and statistics)

RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
FOLDER = sys.argv[3] if len(sys.argv) > 3 else None
PIECE_MIB = 32
TOTAL_MIB = 1024
WRITER = os.path.join(cb.BUILD, "bench", "bench_write_pieces")


def main():
    for tool in (cb.VIEWER, WRITER):
        if not os.path.exists(tool):
            sys.exit("build it first (ninja -C build bench): " + tool)
    xvfb, display = cb.start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    proc = tmp = None
    try:
        env = cb.sandbox_env(root, display)
        if FOLDER:
            env["TMPDIR"] = tempfile.mkdtemp(prefix="vorn-bench-", dir=FOLDER)
        tmp = env["TMPDIR"]
        log = os.path.join(root, "page.log")
        gates = os.path.join(root, "gates")
        os.makedirs(gates)
        print("Scratch append, %s, %d processors, %s" % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), cb.load()))

        script = "(async () => {" + cb.GATE_JS + """
          const PIECE = %d << 20, TOTAL = %d << 20;
          const piece = new Uint8Array(PIECE);
          for (let i = 0; i < PIECE; i++) piece[i] = (i * 7 + 3) & 0xFF;
          const log = (t) => vorn.invoke('page_log', { level: 'bench', text: t });
          try {
            for (let run = 0; run < %d; run++) {
              await gate(%r, run);
              const id = await vorn.invoke('scratch_begin');
              const headers = { 'x-vorn-id': String(id) };
              const t0 = performance.now();
              for (let done = 0; done < TOTAL; done += PIECE) await vorn.invoke('scratch_append', piece, headers);
              const ms = performance.now() - t0;
              // Outside the clock: the file holds every byte.
              const path = await vorn.invoke('scratch_place', new Uint8Array(0), headers);
              const size = await vorn.invoke('file_size', { path });
              await log('append ' + run + ' ' + size + ' ' + ms);
              await vorn.invoke('scratch_discard', { id });
            }
          } catch (e) {
            await log('fail ' + e);
          }
        })()""" % (PIECE_MIB, TOTAL_MIB, RUNS + 1, gates)
        proc = cb.start_viewer(env, script, log)
        target = os.path.join(tmp, "reference.bin")

        def page(i):
            cb.open_gate(gates, i)
            line = cb.wait_line(log, "page bench: append %d " % i, proc)
            if int(line.split()[-2]) != TOTAL_MIB << 20:
                raise RuntimeError("the scratch file holds %s bytes" % line.split()[-2])
            return float(line.split()[-1])

        def writer(_):
            out = subprocess.run([WRITER, target, str(PIECE_MIB), str(TOTAL_MIB // PIECE_MIB)],
                                 capture_output=True, text=True, check=True).stdout.split()
            if int(out[0]) != TOTAL_MIB << 20:
                raise RuntimeError("the writer wrote %s bytes" % out[0])
            os.remove(target)
            return float(out[1])

        def dd(_):
            t0 = time.perf_counter()
            subprocess.run(["dd", "if=/dev/zero", "of=" + target, "bs=%dM" % PIECE_MIB,
                            "count=%d" % (TOTAL_MIB // PIECE_MIB)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            ms = (time.perf_counter() - t0) * 1000
            os.remove(target)
            return ms

        sides = [page, writer, dd]
        runs = {page: [], writer: [], dd: []}
        for i in range(RUNS + 1):  # the first round warms up
            # Each round starts with the next side, so that none always follows the same one.
            for k in range(3):
                side = sides[(i + k) % 3]
                ms = side(i)
                if i:
                    runs[side].append(ms)
        ours, writer, dd = runs[page], runs[writer], runs[dd]

        mb = TOTAL_MIB * 1048576 / 1e6
        rate = lambda values: mb / (cb.statistics.median(values) / 1000)  # noqa: E731
        print("appending %d MiB in %d MiB pieces into the temporary folder (%s), runs alternated; %s at the end:"
              % (TOTAL_MIB, PIECE_MIB, tmp, cb.load()))
        print("  scratch_append      " + cb.summary(ours) + "  -> %.0f MB/s at the median" % rate(ours))
        print("  bench_write_pieces  " + cb.summary(writer) + "  -> %.0f MB/s" % rate(writer))
        print("  dd (bimodal)        " + cb.summary(dd) + "  -> %.0f MB/s" % rate(dd))
        print("  scratch_append / bench_write_pieces, ratio of medians of all runs %.2f;  / dd %.2f"
              % (cb.ratio_of_medians(ours, writer), cb.ratio_of_medians(ours, dd)))
        for name, values in (("scratch_append", ours), ("bench_write_pieces", writer), ("dd", dd)):
            print("  %-19s %s" % (name, cb.modes_text(values)))
        # How many runs land in the slow mode moves the medians of all runs; each mode is
        # compared with the same mode of the writer. A side with one mode counts as fast.
        ours_modes, writer_modes = cb.mode_groups(ours), cb.mode_groups(writer)
        for k, mode in enumerate(("fast", "slow")):
            if k >= len(writer_modes):
                break
            print("  %s mode:" % mode)
            print("    bench_write_pieces  " + cb.summary(writer_modes[k]) + "  -> %.0f MB/s" % rate(writer_modes[k]))
            if k >= len(ours_modes):
                print("    scratch_append      no run in this mode")
                continue
            print("    scratch_append      " + cb.summary(ours_modes[k]) + "  -> %.0f MB/s" % rate(ours_modes[k]))
            print("    scratch_append / bench_write_pieces, %s against %s, ratio of medians %.2f%s"
                  % (mode, mode, cb.ratio_of_medians(ours_modes[k], writer_modes[k]),
                     " (goal <= 1.5)" if mode == "fast" else ""))
    finally:
        if proc:
            cb.stop(proc)
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)
        if FOLDER and tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
