#!/usr/bin/env python3
"""Appending to a scratch file from the page, against dd, in one run:

  scratch_append  1 GiB sent by the page in 32 MiB pieces (scratch_begin, 32 x scratch_append)
                  into a scratch file in the sandbox's temporary folder (MB/s, the page's clock)
  dd              dd if=/dev/zero bs=32M count=32 into the same folder (MB/s)

Neither flushes to the disk at the end: both measure what a writer waits for.

Usage: bench/scratch_bench.py [BUILD_DIR]   (default: build)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_bench as cb  # noqa: E402  (the viewer, Xvfb and sandbox helpers)

RUNS = 5
PIECE_MIB = 32
TOTAL_MIB = 1024


def main():
    if not os.path.exists(cb.VIEWER):
        sys.exit("build the viewer first: " + cb.VIEWER)
    xvfb, display = cb.start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    try:
        env = cb.sandbox_env(root, display)
        tmp = env["TMPDIR"]
        log = os.path.join(root, "page.log")

        script = """(async () => {
          const PIECE = %d << 20, TOTAL = %d << 20;
          const piece = new Uint8Array(PIECE);
          for (let i = 0; i < PIECE; i++) piece[i] = (i * 7 + 3) & 0xFF;
          for (let run = 0; run < %d; run++) {
            const id = await vorn.invoke('scratch_begin');
            const headers = { 'x-vorn-id': String(id) };
            const t0 = performance.now();
            for (let done = 0; done < TOTAL; done += PIECE) await vorn.invoke('scratch_append', piece, headers);
            const ms = performance.now() - t0;
            await vorn.invoke('page_log', { level: 'bench', text: 'append ' + ms });
            await vorn.invoke('scratch_discard', { id });
          }
          await vorn.invoke('page_log', { level: 'bench', text: 'append done' });
        })()""" % (PIECE_MIB, TOTAL_MIB, RUNS)
        _, lines = cb.run_viewer(env, script, log, "page bench: append done", timeout=600)
        append_ms = [float(l.split()[-1]) for l in lines if l.startswith("page bench: append ") and "done" not in l]

        dd_s = []
        target = os.path.join(tmp, "dd.bin")
        for _ in range(RUNS):
            t0 = time.perf_counter()
            subprocess.run(["dd", "if=/dev/zero", "of=" + target, "bs=%dM" % PIECE_MIB,
                            "count=%d" % (TOTAL_MIB // PIECE_MIB)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            dd_s.append(time.perf_counter() - t0)
            os.remove(target)

        mb = TOTAL_MIB * 1048576 / 1e6
        ours = mb / (statistics.median(append_ms) / 1000)
        theirs = mb / statistics.median(dd_s)
        print("appending %d MiB in %d MiB pieces to a scratch file: %.0f MB/s (median of %d; best %.0f)"
              % (TOTAL_MIB, PIECE_MIB, ours, len(append_ms), mb / (min(append_ms) / 1000)))
        print("dd bs=%dM of the same amount to the same folder:        %.0f MB/s (median of %d; best %.0f)   ratio %.2f"
              % (PIECE_MIB, theirs, RUNS, mb / min(dd_s), ours / theirs))
        print("  scratch_append runs, ms: " + " ".join("%.0f" % t for t in append_ms))
        print("  dd runs, ms:             " + " ".join("%.0f" % (t * 1000) for t in dd_s))
        print("  folder: %s" % tmp)
    finally:
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
