#!/usr/bin/env python3
"""Printing figures of the real vorn-viewer against named references, in one run, runs alternated
(viewer, Chromium whole process, Chromium warm, viewer, ...), each side RUNS times (7 by default),
for text documents of about 8, 500 and 1,000 A4 pages. Two like-for-like figures each:

  process start to PDF
                the viewer started with the file until its first print_run answers (the page
                loaded and laid out, the PDF made and in the hands of a private CUPS server whose
                raw queue keeps it)
                vs  chromium --headless --print-to-pdf of the same page (the viewer's own document
                and style sheet, saved by the viewer as one HTML file), a whole process
  warm          a second print_run in the same viewer, the page's clock from the call to the answer
                vs  Page.printToPDF of the same HTML, loaded once, in a headless Chromium that keeps
                running (spoken to over its DevTools pipe), from the request to the PDF's bytes
                written to a file

and the page turning:

  page turning  every other page of the 1,000-page PDF turned by bench_pdf_rotate (a whole
                process: read, turn, write)
                vs  qpdf --rotate=+90:1-z:even of the same file

Each figure is the median, mean and 90th percentile of the runs, with the ratio of medians and the
load averages.

Usage: bench/print_bench.py [BUILD_DIR] [RUNS]   (default: build, 7)
"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import channel_bench as cb  # noqa: E402  (the viewer, Xvfb and sandbox helpers)

RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 7
ROTATE = os.path.join(cb.BUILD, "bench", "bench_pdf_rotate")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--no-pdf-header-footer"]
A4 = {"id": "ISOA4", "w": 210000, "h": 297000}


def start_cupsd(root):
    """A private CUPS server on a socket of its own with one raw queue, "bench", that keeps each job's
    document in its spool."""
    os.chmod(root, 0o755)
    for d in ("conf", "spool/tmp", "cache", "state", "log"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    sock = os.path.join(root, "cups.sock")
    with open(os.path.join(root, "conf/cups-files.conf"), "w") as f:
        f.write("ServerRoot {0}/conf\nRequestRoot {0}/spool\nTempDir {0}/spool/tmp\nCacheDir {0}/cache\n"
                "StateDir {0}/state\nErrorLog {0}/log/error_log\nAccessLog {0}/log/access_log\n"
                "PageLog {0}/log/page_log\nFileDevice Yes\nUser lp\nGroup lp\n".format(root))
    with open(os.path.join(root, "conf/cupsd.conf"), "w") as f:
        f.write("Listen %s\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                "PreserveJobFiles Yes\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n" % sock)
    with open(os.path.join(root, "conf/printers.conf"), "w") as f:
        f.write("<DefaultPrinter bench>\nDeviceURI file:///dev/null\nState Idle\nAccepting Yes\n</Printer>\n")
    proc = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", root + "/conf/cupsd.conf", "-s",
                             root + "/conf/cups-files.conf"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
            return proc, sock
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("cupsd did not start")


def text_file(path, lines):
    with open(path, "w") as f:
        for i in range(1, lines + 1):
            f.write("Line %d of the benchmark text, long enough to be a real line of prose\n" % i)


def last_job_document(cups_root):
    """The document of the newest job, as the viewer handed it to the server."""
    spool = os.path.join(cups_root, "spool")
    docs = [os.path.join(spool, n) for n in os.listdir(spool) if n.startswith("d") and n.endswith("-001")]
    return max(docs, key=lambda p: int(os.path.basename(p)[1:].split("-")[0]))


def wait_for_jobs(env):
    """Until the server has written every job out."""
    for _ in range(6000):
        if not subprocess.run(["lpstat", "-o"], env=env, capture_output=True, text=True).stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError("the server kept its jobs")


def pdf_pages(path):
    out = subprocess.run(["pdfinfo", path], capture_output=True, text=True).stdout
    return int(next(l.split()[-1] for l in out.splitlines() if l.startswith("Pages:")))


# The page prints twice (the first print also times the whole process) and, when asked, saves
# its own document with its style sheet as one HTML file for Chromium.
SCRIPT = """(async () => {
  const log = (text) => vorn.invoke('page_log', { level: 'bench', text });
  try {
    for (let i = 0; i < 600 && !document.querySelector('.file-text'); i++) await new Promise((r) => setTimeout(r, 50));
    const options = { deviceName: 'bench', paper: %(paper)s };
    const first = await vorn.invoke('print_run', { options });
    await log('first ' + JSON.stringify(first));
    const t0 = performance.now();
    const again = await vorn.invoke('print_run', { options });
    const ms = performance.now() - t0;
    await log('warm ' + ms + ' ' + JSON.stringify(again));
    if (%(export)s) {
      const clone = document.documentElement.cloneNode(true);
      clone.querySelectorAll('script, link').forEach((e) => e.remove());
      const style = document.createElement('style');
      style.textContent = [...document.styleSheets].flatMap((s) => [...s.cssRules].map((r) => r.cssText)).join('\\n') +
        '\\n@page { size: A4; }';
      clone.querySelector('head').append(style);
      const folder = %(folder)s;
      await vorn.invoke('list_dir', { path: folder });
      await vorn.invoke('save_copy_in', new TextEncoder().encode('<!doctype html>\\n' + clone.outerHTML),
        { 'x-vorn-folder': encodeURIComponent(folder), 'x-vorn-name': 'page.html', 'x-vorn-replace': '1' });
    }
    await log('done');
  } catch (e) {
    await log('fail ' + e);
  }
})()"""


def run_viewer(env, doc, folder, export):
    """One viewer run: (seconds from start to the first answer, ms of the second print_run)."""
    log = os.path.join(folder, "page.log")
    script = SCRIPT % {"paper": json.dumps(A4), "export": "true" if export else "false", "folder": json.dumps(folder)}
    if os.path.exists(log):
        os.remove(log)
    run_env = dict(env, VORN_EVAL=script, VORN_PAGE_LOG=log, VORN_EVAL_WAIT="0")
    t0 = time.perf_counter()
    proc = subprocess.Popen([cb.VIEWER, doc], env=run_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    first_s = None
    try:
        while time.perf_counter() - t0 < 300:
            lines = open(log).read().splitlines() if os.path.exists(log) else []
            if first_s is None and any(l.startswith("page bench: first ") for l in lines):
                first_s = time.perf_counter() - t0
            if any(l.startswith("page bench: fail") for l in lines):
                raise RuntimeError("the page failed: " + str(lines))
            if "page bench: done" in lines:
                for l in lines:
                    if l.startswith("page bench: first ") and '"ok":true' not in l:
                        raise RuntimeError("print_run failed: " + l)
                warm = next(l for l in lines if l.startswith("page bench: warm "))
                if '"ok":true' not in warm:
                    raise RuntimeError("print_run failed: " + warm)
                return first_s, float(warm.split()[3])
            time.sleep(0.005)
        raise RuntimeError("the viewer did not answer in time")
    finally:
        cb.stop(proc)


def run_chromium(html, out, profile):
    shutil.rmtree(profile, ignore_errors=True)
    t0 = time.perf_counter()
    subprocess.run([CHROMIUM, *CHROMIUM_FLAGS, "--user-data-dir=" + profile, "--print-to-pdf=" + out,
                    "file://" + html], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=300)
    return time.perf_counter() - t0


class WarmChromium:
    """A headless Chromium that keeps running with one page loaded, spoken to over its DevTools
    pipe (the browser reads requests on descriptor 3 and writes answers on descriptor 4, each a
    JSON text ended by a NUL)."""

    def __init__(self, html, profile):
        shutil.rmtree(profile, ignore_errors=True)
        to_browser, self.writer = os.pipe()
        self.reader, from_browser = os.pipe()
        # Above 4 and below 10, where the shell can name them, then onto 3 and 4 for the browser.
        a, b = os.dup(to_browser), os.dup(from_browser)
        while a < 5 or b < 5:
            a, b = os.dup(a), os.dup(b)
        os.close(to_browser)
        os.close(from_browser)
        if a > 9 or b > 9:
            raise RuntimeError("no free descriptors below 10 for the DevTools pipe")
        self.proc = subprocess.Popen(
            # In one process: here a page's renderer of its own dies on Page.printToPDF ("Render
            # process gone"), while --print-to-pdf of a whole process prints.
            ["sh", "-c", 'exec "$0" "$@" 3<&%d 4>&%d %d<&- %d>&-' % (a, b, a, b), CHROMIUM, *CHROMIUM_FLAGS,
             "--single-process",
             "--remote-debugging-pipe", "--user-data-dir=" + profile, "about:blank"],
            pass_fds=(a, b), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(a)
        os.close(b)
        self.pending = b""
        self.events = []  # events that came while an answer was awaited
        self.next_id = 0
        try:
            # Opened on the file itself: a page that goes from about:blank to a file moves to
            # another renderer, and the session on the first one ends ("Render process gone").
            target = self.call("Target.createTarget", {"url": "file://" + html})["targetId"]
            self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
            self.call("Page.enable", session=True)
            self.call("Page.navigate", {"url": "file://" + html}, session=True)
            self.wait_event("Page.loadEventFired")
        except Exception:
            self.close()
            raise

    def receive(self, timeout=300):
        message = self.receive_any(timeout)
        if message.get("method") == "Inspector.detached":
            raise RuntimeError("Chromium's page went away: %s" % message.get("params", {}).get("reason"))
        return message

    def receive_any(self, timeout):
        end = time.monotonic() + timeout
        while b"\0" not in self.pending:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.reader], [], [], left)[0]:
                raise RuntimeError("Chromium did not answer on its DevTools pipe")
            chunk = os.read(self.reader, 1 << 20)
            if not chunk:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def wait_event(self, method):
        while True:
            for i, e in enumerate(self.events):
                if e.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self.receive())

    def call(self, method, params=None, session=False):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        while True:
            answer = self.receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]
            if "method" in answer:
                self.events.append(answer)

    def print_pdf(self, out):
        """Seconds from the request to the PDF written to `out`."""
        t0 = time.perf_counter()
        data = self.call("Page.printToPDF", {"preferCSSPageSize": True}, session=True)["data"]
        with open(out, "wb") as f:
            f.write(base64.b64decode(data))
        return time.perf_counter() - t0

    def close(self):
        cb.stop(self.proc)
        os.close(self.writer)
        os.close(self.reader)


def timed(cmd):
    t0 = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


def ms(values):
    return [v * 1000 for v in values]


def main():
    for need in (cb.VIEWER, ROTATE, CHROMIUM):
        if not os.path.exists(need):
            sys.exit("missing: " + need)
    xvfb, display = cb.start_xvfb()
    root = tempfile.mkdtemp(prefix="vorn-bench-")
    cups_root = tempfile.mkdtemp(prefix="vorn-bench-cupsd-")
    cupsd = None
    try:
        cupsd, sock = start_cupsd(cups_root)
        env = dict(cb.sandbox_env(root, display), CUPS_SERVER=sock, LC_PAPER="en_GB.UTF-8")
        work = os.path.join(root, "work")
        os.makedirs(work)

        # Lines to a page, from a long document printed once.
        probe = os.path.join(work, "probe.txt")
        text_file(probe, 3000)
        run_viewer(env, probe, work, False)
        wait_for_jobs(env)
        per_page = 3000 / pdf_pages(last_job_document(cups_root))

        print("Printing, %d runs each, alternated; %d cores; %s; %s" % (RUNS, os.cpu_count(),
              time.strftime("%Y-%m-%d %H:%M", time.gmtime()), cb.load()))
        for pages in (8, 500, 1000):
            doc = os.path.join(work, "doc-%d.txt" % pages)
            text_file(doc, max(1, int(per_page * (pages - 0.5))))
            html = os.path.join(work, "page.html")
            chrome_pdf = os.path.join(work, "chromium.pdf")
            warm_pdf = os.path.join(work, "chromium-warm.pdf")
            ours_warm, ours_start, chrome_start, chrome_warm = [], [], [], []
            warm = None
            warm_failed = None  # why the warm reference gave no figure; the others still count
            try:
                for i in range(RUNS):
                    first_s, warm_ms = run_viewer(env, doc, work, i == 0)
                    ours_start.append(first_s)
                    ours_warm.append(warm_ms / 1000.0)
                    chrome_start.append(run_chromium(html, chrome_pdf, os.path.join(root, "chromium-profile")))
                    if not warm_failed:
                        try:
                            if warm is None:  # the page the viewer saved in its first run, loaded once
                                warm = WarmChromium(html, os.path.join(root, "chromium-warm-profile"))
                                # Its first print warms it up; here that one now and then fails
                                # ("Printing failed") where the next succeed.
                                for attempt in range(3):
                                    try:
                                        warm.print_pdf(warm_pdf)
                                        break
                                    except RuntimeError:
                                        if attempt == 2:
                                            raise
                            chrome_warm.append(warm.print_pdf(warm_pdf))
                        except RuntimeError as e:
                            warm_failed = str(e)
                    wait_for_jobs(env)
            finally:
                if warm:
                    warm.close()
            printed = last_job_document(cups_root)
            print("\n%d-page document (ours %d pages, Chromium's %d whole process and %s warm); %s at the end"
                  % (pages, pdf_pages(printed), pdf_pages(chrome_pdf),
                     pdf_pages(warm_pdf) if chrome_warm else "no", cb.load()))
            print("  process start to PDF:")
            print("    vorn-viewer start -> print_run answer   " + cb.summary(ms(ours_start)))
            print("    chromium --headless --print-to-pdf      " + cb.summary(ms(chrome_start)))
            print("    ratio of medians %.2f" % cb.ratio_of_medians(ours_start, chrome_start))
            print("  warm, in a running process:")
            print("    print_run, the second in the viewer     " + cb.summary(ms(ours_warm)))
            if warm_failed:
                print("    Page.printToPDF in a running Chromium   failed after %d runs: %s" % (len(chrome_warm), warm_failed))
            else:
                print("    Page.printToPDF in a running Chromium   " + cb.summary(ms(chrome_warm)))
                print("    ratio of medians %.2f" % cb.ratio_of_medians(ours_warm, chrome_warm))
            if pages == 1000:
                shutil.copy(printed, os.path.join(work, "thousand.pdf"))

        thousand = os.path.join(work, "thousand.pdf")
        ours, theirs = [], []
        for _ in range(max(RUNS, 15)):
            ours.append(timed([ROTATE, thousand, os.path.join(work, "turned-ours.pdf")]))
            theirs.append(timed(["qpdf", "--rotate=+90:1-z:even", thousand, os.path.join(work, "turned-qpdf.pdf")]))
        rot = subprocess.run("pdfinfo -f 1 -l 4 %s | grep ' rot:'" % os.path.join(work, "turned-ours.pdf"),
                             shell=True, capture_output=True, text=True).stdout.split()
        print("\nTurning every other page of the %d-page PDF (%d bytes; first pages now at %s degrees); %s at the end"
              % (pdf_pages(thousand), os.path.getsize(thousand), ",".join(rot[3::4]), cb.load()))
        print("  bench_pdf_rotate, whole process           " + cb.summary(ms(ours)))
        print("  qpdf --rotate=+90:1-z:even, whole process " + cb.summary(ms(theirs)))
        print("  ratio of medians %.2f (goal < 1)" % cb.ratio_of_medians(ours, theirs))
    finally:
        if cupsd:
            cupsd.send_signal(signal.SIGTERM)
            cupsd.wait()
        xvfb.terminate()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(cups_root, ignore_errors=True)


if __name__ == "__main__":
    main()
