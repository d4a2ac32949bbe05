#!/usr/bin/env bash
# Sets up everything, builds, and runs all tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
