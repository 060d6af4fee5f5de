#!/bin/sh
# Builds the host and the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# ./build-sanitize and runs every test on that build. The unit tests also check for leaks; the
# end-to-end tests run the whole program, whose toolkit keeps memory until the end on purpose,
# so there only errors and undefined behaviour count.
#
#   scripts/test-sanitized.sh          installs what is needed, builds everything, runs every test
#   scripts/test-sanitized.sh --unit   builds and runs the unit tests only (what is needed is
#                                      already installed: scripts/test.sh runs it so)
set -eu
cd "$(dirname "$0")/.."
unit_only=false
[ "${1:-}" = "--unit" ] && unit_only=true
$unit_only || ./scripts/install-deps.sh
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON >/dev/null
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp"
if $unit_only; then
  cmake --build build-sanitize --target unit_tests
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure --timeout 900 -j "$(nproc)" -L '^unit$'
  exit 0
fi
cmake --build build-sanitize
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure --timeout 900 -j "$(nproc)" -LE e2e
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-sanitize --output-on-failure --timeout 900 -j "$(nproc)" -L e2e
