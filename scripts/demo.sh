#!/usr/bin/env bash
# Sets up everything, builds, reconstructs two phantoms into out/, then runs
# the lumatra command on a synthetic scan file it makes there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh
out="${1:-out}"
build/demo/lumatra-demo "$out"

# The command-line tool on a scan as a beamline would hand it over: make a
# synthetic one, find its rotation axis, reconstruct it.
export LUMATRA_LIB="$PWD/build/libLumatraIDL.so" PYTHONPATH="$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
lumatra=(/usr/bin/python3 -m lumatra)
"${lumatra[@]}" synthetic "$out/scan.h5" --overwrite
"${lumatra[@]}" center "$out/scan.h5" -o "$out/scan_center.png" --overwrite >/dev/null
"${lumatra[@]}" recon "$out/scan.h5" -o "$out/scan_volume.tif" --center auto --overwrite
echo "previews of the reconstructed scan: $out/scan_volume_xy.png, $out/scan_volume_xz.png," \
     "$out/scan_volume_yz.png; candidate axes: $out/scan_center.png"
