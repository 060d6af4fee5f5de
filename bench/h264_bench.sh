#!/bin/sh
# H.264 decoding of a 1080p film through the sequenced path (h264_decode with sequence numbers,
# four requests in flight, each picture answered as a packet), against a plain loop over the same
# OpenH264 library in one thread, and against `ffmpeg -threads 1` decoding the same stream to
# null. A fourth line, the plain loop making the same packets, splits the cost of the packets from
# that of the ordering. The runs alternate; each side runs RUNS times (7 by default) and each
# figure is the median, mean and 90th percentile of the runs' times, with the frames per second
# at the median, the ratio of medians and the load averages.
# Usage: bench/h264_bench.sh [BUILD_DIR] [RUNS]   (needs ffmpeg with libx264, libopenh264-7)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-7}
library=$(readlink -f /usr/lib/x86_64-linux-gnu/libopenh264.so.7)
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-h264-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "H.264 decoding benchmark — $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
# Ten seconds of 1080p at 25 frames a second: x264 high profile with B-frames, as films are.
stream="$work/film.h264"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 250 \
  -c:v libx264 -preset fast -x264-params aud=1 -f h264 "$stream"
cat "$library" "$stream" > /dev/null

: > "$work/plain"; : > "$work/packets"; : > "$work/sequenced"; : > "$work/ffmpeg"
i=0
while [ "$i" -lt "$runs" ]; do
  for mode in plain sequenced packets; do
    set -- $("$build/bench/bench_h264" "$mode" "$library" "$stream")
    echo "$1 $2" >> "$work/$mode"
  done
  seconds=$(ffmpeg -nostdin -benchmark -threads 1 -i "$stream" -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
  echo "250 $seconds" >> "$work/ffmpeg"
  i=$((i + 1))
done

# Milliseconds of every run (250 pictures): median, mean, 90th percentile (nearest rank), spread
# and count; then the frames per second at the median.
stats() {
  awk '{ print $2 * 1000 }' "$1" | sort -g | awk '
    { v[NR] = $1; s += $1; q += $1 * $1 }
    END { m = s / NR; sd = NR > 1 ? sqrt((q - NR * m * m) / (NR - 1)) : 0; if (sd != sd) sd = 0
          med = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          k = int(0.9 * NR); if (k < 0.9 * NR) k++; if (k < 1) k = 1
          printf "%.0f %.0f %.0f %.0f %.0f %.0f %d %.1f\n", med, m, v[k], sd, v[1], v[NR], NR, 250000 / med }'
}
line() {  # name file
  set -- "$1" $(stats "$2")
  printf "  %-50s median %5s ms, mean %5s, p90 %5s  (sd %s, min %s, max %s, n=%s)  -> %s frames/s\n" \
    "$1" "$2" "$3" "$4" "$5" "$6" "$7" "$8" "$9"
}
median() { stats "$1" | cut -d' ' -f1; }

printf "\n1080p, 250 pictures, %s runs each, alternated (load %s at the end)\n" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
line "plain loop over the library, one thread" "$work/plain"
line "sequenced path, four requests in flight, packets" "$work/sequenced"
line "ffmpeg -threads 1 -f null (its own decoder)" "$work/ffmpeg"
line "plain loop making the same packets, one thread" "$work/packets"
awk -v s="$(median "$work/sequenced")" -v p="$(median "$work/plain")" -v f="$(median "$work/ffmpeg")" -v k="$(median "$work/packets")" 'BEGIN {
  printf "  ratio of medians (time): sequenced / plain loop %.2f (goal <= 1.11, i.e. >= 0.9 of its rate), sequenced / ffmpeg %.2f, sequenced / plain loop making packets %.2f\n", s / p, s / f, s / k
}'
