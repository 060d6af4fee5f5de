#!/bin/sh
# The cast media server against nginx serving the same file from the same page cache, with wrk:
#   - 8 connections GETting 4 MiB ranges at random places of a 1 GiB file;
#   - 1 connection GETting the whole file over and over.
# Runs alternate between the servers; each runs RUNS times (7 by default), and each figure is the
# median, mean and p90 of the runs' rates, with the ratio of medians and the load averages.
# Usage: bench/cast_media.sh [BUILD_DIR] [RUNS] [SECONDS]   (needs nginx and wrk)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
runs=${2:-7}
secs=${3:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/vorn-cast-bench-XXXXXX")
server_pid=""
nginx_pids=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  for p in $nginx_pids; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

file="$work/www/film.bin"
mkdir -p "$work/www" "$work/nginx"
head -c 1073741824 /dev/urandom > "$file"
cat "$file" > /dev/null

# nginx as it ships, serving the folder (sendfile on, one worker per core): once with its
# keep-alive, and once answering one request per connection as the cast server does.
port=$((20000 + $$ % 20000))
for keep in 65 0; do
  conf="$work/nginx/nginx-$keep.conf"
  listen=$port
  [ "$keep" = 0 ] && listen=$((port + 1))
  cat > "$conf" <<CONF
user root;
worker_processes auto;
pid $work/nginx/nginx-$keep.pid;
error_log $work/nginx/error-$keep.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout $keep;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$listen; root $work/www; }
}
CONF
  nginx -c "$conf" -g 'daemon off;' &
  nginx_pids="$nginx_pids $!"
done

mkfifo "$work/in"
"$build/bench/bench_cast_media_server" "$file" < "$work/in" > "$work/server.out" &
server_pid=$!
exec 3> "$work/in"
while [ ! -s "$work/server.out" ]; do sleep 0.1; done
set -- $(cat "$work/server.out")
cast_port=$1 token=$2
for p in $port $((port + 1)); do
  while ! curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$p/film.bin"; do sleep 0.1; done
done

# One wrk run; prints MB/s.
measure() {  # url path connections ranges
  out=$(TARGET_PATH="$2" RANGES="$4" wrk -t "$3" -c "$3" -d "${secs}s" -s "$here/cast_media.lua" "$1" 2>&1)
  echo "$out" | awk '/^RESULT/ { if ($5 > 0) { print "errors"; exit } printf "%.1f\n", $2 / $3 }'
}

echo "Cast media server against nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') — $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $runs runs of ${secs} s each, load $(cut -d' ' -f1-3 /proc/loadavg)"
for scenario in "ranges 8 256" "whole 1 0"; do
  set -- $scenario
  name=$1 conns=$2 ranges=$3
  kept="" single="" ours=""
  i=0
  while [ "$i" -lt "$runs" ]; do
    kept="$kept $(measure "http://127.0.0.1:$port" /film.bin "$conns" "$ranges")"
    single="$single $(measure "http://127.0.0.1:$((port + 1))" /film.bin "$conns" "$ranges")"
    ours="$ours $(measure "http://127.0.0.1:$cast_port" "/$token/film.bin" "$conns" "$ranges")"
    i=$((i + 1))
  done
  echo "$name, $conns connection(s), load $(cut -d' ' -f1-3 /proc/loadavg) at the end; MB/s per run: nginx:$kept | nginx one request per connection:$single | cast server:$ours"
  echo "$kept|$single|$ours" | awk -F'|' -v name="$name" '
    # Median, mean and the p90 of the runs: the rate that nine runs in ten reach or beat (the 90th
    # percentile of their time), with the spread.
    function stats(list, out,   n, i, j, t, s, v, a) {
      n = split(list, a, " "); s = 0
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      for (i = 1; i <= n; i++) s += a[i]
      out["mean"] = s / n; v = 0
      for (i = 1; i <= n; i++) v += (a[i] - out["mean"]) ^ 2
      out["sd"] = n > 1 ? sqrt(v / (n - 1)) : 0
      out["median"] = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      i = int(0.9 * n); if (i < 0.9 * n) i++; out["p90"] = a[n + 1 - i]
      out["n"] = n
    }
    function show(what, x) {
      printf "    %-38s median %6.0f MB/s, mean %6.0f, p90 %6.0f  (sd %.0f, n=%d)\n", what, x["median"], x["mean"], x["p90"], x["sd"], x["n"]
    }
    { stats($1, k); stats($2, c); stats($3, o)
      show("cast server", o); show("nginx", k); show("nginx, one request per connection", c)
      printf "    ratio of medians (rate): cast server / nginx %.2f, / nginx one request per connection %.2f  (goal >= 1.00)\n",
             o["median"] / k["median"], o["median"] / c["median"] }'
done
