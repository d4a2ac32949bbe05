#!/usr/bin/env bash
# A longer fuzz run than the test suite's, on the sanitizer build: fresh
# seeds (printed, so any fault replays), as many cases as fit in the time.
#
#   scripts/fuzz.sh --minutes 30            sanitizer build, seeds from the clock
#   scripts/fuzz.sh --minutes 5 --release   the plain build (faster, no sanitizers)
#   scripts/fuzz.sh --seeds 7,8 --cases 5000 --jobs 8
#
# Other arguments go to lumatra-fuzz (see tests/fuzz/README.md). The build
# directory is ./build-asan (or ./build with --release), configured and built
# here if needed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-asan
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMATRA_SANITIZE=ON)
args=()
have_seeds=0
have_budget=0
while [ $# -gt 0 ]; do
  case "$1" in
    --release) build=build; cmake_args=(-DCMAKE_BUILD_TYPE=Release) ;;
    --build-dir) build="$2"; shift ;;
    --seed|--seeds) have_seeds=1; args+=("$1" "$2"); shift ;;
    --minutes|--seconds|--cases) have_budget=1; args+=("$1" "$2"); shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
[ "$have_budget" = 1 ] || args+=(--minutes 10)
[ "$have_seeds" = 1 ] || args+=(--seeds "$(date +%s),$(( $(date +%s) + 1 ))")

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" "${cmake_args[@]}"
fi
cmake --build "$build" -j "$(nproc)" --target lumatra-fuzz
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
exec "$build/tests/fuzz/lumatra-fuzz" --jobs "$jobs" "${args[@]}"
