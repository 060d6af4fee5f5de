#!/bin/sh
# Installs what is needed, builds the host and the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-sanitize, and runs every test on that build. The
# unit tests also check for leaks; the end-to-end tests run the whole program, whose toolkit
# keeps memory until the end on purpose, so there only errors and undefined behaviour count.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON >/dev/null
cmake --build build-sanitize
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure --timeout 900 -j "$(nproc)" -LE e2e
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --timeout 900 -j "$(nproc)" -L e2e
