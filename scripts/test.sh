#!/bin/sh
# Installs what is needed, builds, and runs every test (unit and end-to-end, the latter on a
# private Xvfb display of their own), then the unit tests again built with AddressSanitizer and
# UndefinedBehaviorSanitizer (some faults, such as a read one past the end that stays inside a
# buffer, show only there), then each fuzz target briefly.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
ctest --test-dir build --output-on-failure --timeout 900 -j "$(nproc)"
./scripts/test-sanitized.sh --unit
./scripts/fuzz.sh 10
