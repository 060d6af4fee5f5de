#!/bin/sh
# The media address and the folder listing against named references, in one run:
#   - the page fetch()ing a 1 GiB file through the media address in 4 MiB ranges, against
#     `cat` of the same file (both from the page cache);
#   - list_dir of a folder of 100,000 files, against GNU `ls -l -v` of the same folder;
#   - assoc_read of 1,000 extensions, cold and cached, against GIO's default applications of
#     1,000 MIME types.
# Usage: bench/run.sh [BUILD_DIR]   (default: ./build; needs xvfb-run)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

now_ms() { date +%s%3N; }
# The best of N timed runs of a command, in milliseconds.
best_ms() {
  runs=$1; shift
  best=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(now_ms); "$@" >/dev/null; end=$(now_ms)
    t=$((end - start))
    if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    i=$((i + 1))
  done
  echo "$best"
}

echo "Vorn benchmarks — $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores"

# ---- media address against cat -----------------------------------------------------------
big="$work/big.bin"
head -c 1073741824 /dev/urandom > "$big"
cat "$big" > /dev/null
cat_ms=$(best_ms 3 cat "$big")

log="$work/page.log"
script=$(sed "s|__BENCH_PATH__|\"$big\"|" "$here/media_fetch.js")
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" GTK_A11Y=none NO_AT_BRIDGE=1 \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/no-session-bus" \
  VORN_PAGE_LOG="$log" VORN_EVAL="$script" VORN_EVAL_WAIT=2 \
  timeout 900 xvfb-run -a "$build/tests/vorn-media-probe" "$big" >/dev/null 2>"$work/probe.err" &
probe=$!
while ! grep -q '^page bench: ' "$log" 2>/dev/null; do
  if ! kill -0 "$probe" 2>/dev/null; then echo "the probe ended early:"; tail -5 "$work/probe.err"; exit 1; fi
  sleep 1
done
kill "$probe" 2>/dev/null || true
wait "$probe" 2>/dev/null || true
result=$(grep '^page bench: ' "$log" | head -1 | sed 's/^page bench: //')
case "$result" in *fail*) echo "media fetch failed: $result"; exit 1 ;; esac
fetch_ms=$(echo "$result" | sed 's/.*"ms":\([0-9.]*\).*/\1/')

# ---- list_dir against ls -l -v -----------------------------------------------------------
folder="$work/many"
mkdir "$folder"
(cd "$folder" && seq 1 100000 | sed 's/^/file /; s/$/.txt/' | tr '\n' '\0' | xargs -0 touch)
ls -l -v "$folder" > /dev/null
ls_ms=$(best_ms 5 ls -l -v "$folder")
set -- $("$build/bench/bench_list_dir" "$folder" 5)
list_best=$1 list_median=$2 entries=$3

awk -v cat_ms="$cat_ms" -v fetch_ms="$fetch_ms" -v ls_ms="$ls_ms" -v list_ms="$list_best" \
    -v list_median="$list_median" -v entries="$entries" 'BEGIN {
  gib = 1073741824
  cat_rate = gib / 1e6 / (cat_ms / 1000); fetch_rate = gib / 1e6 / (fetch_ms / 1000)
  printf "\n%-52s %10s %12s\n", "", "time", "rate"
  printf "%-52s %8.0f ms %9.0f MB/s\n", "cat of a 1 GiB file", cat_ms, cat_rate
  printf "%-52s %8.0f ms %9.0f MB/s\n", "page fetch() of it via the media address, 4 MiB ranges", fetch_ms, fetch_rate
  printf "%-52s %10s %9.3f  (goal >= 0.333)\n", "media address / cat", "", fetch_rate / cat_rate
  printf "\n%-52s %8.0f ms\n", "ls -l -v of 100,000 files", ls_ms
  printf "%-52s %8.0f ms  (median %.0f ms, %d entries)\n", "list_dir of the same folder", list_ms, list_median, entries
  printf "%-52s %10s %9.2f  (goal <= 1.5)\n", "list_dir / ls -l -v", "", list_ms / ls_ms
}'

# ---- assoc_read against GIO's default applications -----------------------------------------
echo
"$build/bench/bench_assoc_read" 20
