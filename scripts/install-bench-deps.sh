#!/bin/sh
# Installs the references the benchmarks are timed against (none of them is needed to build,
# run or test the viewer). Safe to run again; the benchmark scripts call it.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
PKGS="nginx-light wrk chromium stress-ng hyperfine"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends $missing
fi
