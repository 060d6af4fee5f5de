#!/bin/sh
# Installs what is needed, builds the viewer and starts it: scripts/run.sh [FILE]
# Only what the viewer needs is built (the program, which brings its web-process extension and
# the packed page); scripts/test.sh builds the tests and benchmarks.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh vorn-viewer
exec ./build/vorn-viewer "$@"
