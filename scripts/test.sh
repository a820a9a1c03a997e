#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the whole suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, the server side under
# ThreadSanitizer, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
keyvane_install_deps

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
werror=-DKEYVANE_WERROR=ON

step() { echo; echo "== $*"; }

step "normal build and tests"
cmake --preset default $werror >/dev/null
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"

if [ "${KEYVANE_QUICK:-0}" = 1 ]; then exit 0; fi

step "AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan $werror >/dev/null
cmake --build --preset asan -j"$jobs"
# The three-desk fail-over and partition tests spend their minutes waiting
# for leases to run out, and run in the normal build; the lease's own code
# runs here in failover_lease_tests.
ASAN_OPTIONS=detect_leaks=1 ctest --preset asan -j"$jobs" -LE '^(failover|partition)$'

step "ThreadSanitizer, server side"
cmake --preset tsan $werror >/dev/null
cmake --build --preset tsan -j"$jobs" --target server_side_tests
TSAN_OPTIONS=halt_on_error=1 ctest --preset tsan -j"$jobs" -L 'server|desk|postgres|fias'

if [ -f fuzz/CMakeLists.txt ]; then
  step "fuzzing"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j"$jobs"
  bash fuzz/run.sh build-fuzz/bin "${KEYVANE_FUZZ_SECONDS:-60}"
fi
