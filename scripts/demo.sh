#!/usr/bin/env bash
# Sets up everything, builds, and reconstructs two phantoms into out/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
build/demo/lumatra-demo "${1:-out}"
