#!/bin/sh
# Configures and builds into ./build (Release with debug information): every target, or only the
# targets named (scripts/build.sh vorn-viewer).
set -eu
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
