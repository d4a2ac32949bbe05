#!/usr/bin/env bash
# Sets up everything, builds, and runs all tests: the Release build in
# ./build, then the same suite built with AddressSanitizer and UBSan in
# ./build-asan (the bounded fuzz run, label "fuzz", is part of both suites;
# in the sanitizer build it is where memory faults show).
#
#   scripts/test.sh              both builds
#   scripts/test.sh --no-asan    the Release build only (a quick local check)
set -euo pipefail
cd "$(dirname "$0")/.."

asan=1
for arg in "$@"; do
  case "$arg" in
    --no-asan) asan=0 ;;
    *) echo "usage: scripts/test.sh [--no-asan]" >&2; exit 64 ;;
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
