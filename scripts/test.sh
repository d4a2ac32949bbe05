#!/usr/bin/env bash
# Sets up everything, builds, and runs all tests: the Release build in
# ./build, then the same suite built with AddressSanitizer and UBSan in
# ./build-asan (the bounded fuzz run, label "fuzz", is part of both suites;
# in the sanitizer build it is where memory faults show), then the engine's
# tests (label "engine") built with ThreadSanitizer in ./build-tsan.
#
#   scripts/test.sh              all three builds
#   scripts/test.sh --no-tsan    without the ThreadSanitizer build
#   scripts/test.sh --no-asan    the Release build only (a quick local check)
set -euo pipefail
cd "$(dirname "$0")/.."

asan=1
tsan=1
for arg in "$@"; do
  case "$arg" in
    --no-asan) asan=0; tsan=0 ;;
    --no-tsan) tsan=0 ;;
    *) echo "usage: scripts/test.sh [--no-asan] [--no-tsan]" >&2; exit 64 ;;
  esac
done

jobs="$(nproc)"
scripts/setup-debian.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "$asan" = 1 ]; then
  # RelWithDebInfo: optimised like the plain build, with line numbers in the
  # sanitizers' reports.
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMATRA_SANITIZE=ON
  cmake --build build-asan -j "$jobs"
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi

if [ "$tsan" = 1 ]; then
  # A data race would show only as rare wrong bits, so the engine's tests
  # (most run on several threads; the death tests, which fork, are left
  # out) run once under ThreadSanitizer. Built with clang: its OpenMP
  # runtime, libomp, describes its own synchronisation to the sanitizer
  # (through its archer tool), where GCC's libgomp synchronises through
  # futexes the sanitizer cannot see and every parallel loop would be
  # reported. tests/tsan.supp says what is suppressed and why. Any report
  # fails its test (halt_on_error); each test is bounded by --timeout.
  CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMATRA_SANITIZE_THREAD=ON -DLUMATRA_BUILD_BENCH=OFF
  cmake --build build-tsan -j "$jobs" --target engine_tests
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1 allocator_may_return_null=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir build-tsan -L engine -E DeathTest --timeout 300 --output-on-failure -j "$jobs"
fi
