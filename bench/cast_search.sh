#!/bin/sh
# The time of one device search (both searches, merged and written as the page's list, as
# `cast_devices` makes it) on a link of its own, with nothing else on it and with one host of
# COUNT addresses (1000 by default) that answers from each of them (tests/e2e/peers/
# hostile_device.py aliases): KIND "full" (the default) answers every SSDP search and mDNS query
# with a described renderer and a Cast instance; KIND "forging" answers every mDNS query with 32
# Cast instances on ports where nothing listens, the most one address can have kept. Runs
# alternate between the two; each is run RUNS times (9 by default); the median and p90 of each
# are printed beside the limit the call waits for its searches. Needs root (network namespaces).
# Usage: bench/cast_search.sh [BUILD_DIR] [RUNS] [COUNT] [KIND]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-9}
count=${3:-1000}
kind=${4:-full}
ssdp_count=$count
[ "$kind" = forging ] && ssdp_count=0
ns=vorn-bench-$$
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-search-bench-XXXXXX")
hostile=""
cleanup() {
  [ -n "$hostile" ] && kill "$hostile" 2>/dev/null || true
  ip netns del "$ns-host" 2>/dev/null || true
  ip netns del "$ns-peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$ns-host"
ip netns add "$ns-peer"
ip -n "$ns-host" link add veth0 type veth peer name veth0 netns "$ns-peer"
for side in host peer; do
  ip -n "$ns-$side" link set lo up
  ip -n "$ns-$side" link set veth0 up
  ip -n "$ns-$side" route add 224.0.0.0/4 dev veth0
done
ip -n "$ns-host" addr add 10.78.0.1/16 dev veth0
ip -n "$ns-peer" addr add 10.78.0.2/16 dev veth0
# The hostile host's addresses, from 10.78.1.0 on.
i=0
while [ "$i" -lt "$count" ]; do
  echo "addr add 10.78.$((1 + i / 256)).$((i % 256))/16 dev veth0"
  i=$((i + 1))
done > "$work/addresses"
ip -n "$ns-peer" -batch "$work/addresses"

search() {
  ip netns exec "$ns-host" "$build/bench/bench_cast_search"
}

run=0
while [ "$run" -lt "$runs" ]; do
  search >> "$work/quiet"
  ulimit -n "$(ulimit -Hn)"
  ip netns exec "$ns-peer" python3 "$here/../tests/e2e/peers/hostile_device.py" aliases "$kind" \
    10.78.1.0 "$ssdp_count" 10.78.1.0 "$count" > "$work/hostile.out" 2>&1 &
  hostile=$!
  until grep -q ready "$work/hostile.out"; do
    kill -0 "$hostile" 2>/dev/null || { cat "$work/hostile.out"; exit 1; }
    sleep 0.2
  done
  search >> "$work/crowded"
  kill "$hostile"
  wait "$hostile" 2>/dev/null || true
  hostile=""
  run=$((run + 1))
done

summary() {
  sort -n "$2" | awk -v name="$1" '
    { ms[NR] = $1; renderers += $2; casts += $3; deadline = $4 }
    END {
      p90 = int((NR * 9 + 9) / 10); if (p90 > NR) p90 = NR
      printf "%-28s median %5d ms  p90 %5d ms  max %5d ms  (%d runs; limit %d ms; renderers found %.0f, cast devices %.0f on average)\n",
             name, ms[int((NR + 1) / 2)], ms[p90], ms[NR], NR, deadline, renderers / NR, casts / NR
    }'
}
summary "no other host" "$work/quiet"
summary "$count hostile addresses ($kind)" "$work/crowded"
uptime
