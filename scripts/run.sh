#!/bin/sh
# Installs what is needed, builds, and starts the viewer: scripts/run.sh [FILE]
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/vorn-viewer "$@"
