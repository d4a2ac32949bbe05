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
echo "previews of the reconstructed scan: $out/scan_volume.tif.xy.png, $out/scan_volume.tif.xz.png," \
     "$out/scan_volume.tif.yz.png; candidate axes: $out/scan_center.png"
# The synthetic detector's elements differ in gain, as real ones do: the
# rings about the axis in those slices. --stripes removes them.
"${lumatra[@]}" recon "$out/scan.h5" -o "$out/scan_volume_stripes.tif" --center auto --stripes sort \
  --overwrite -q
echo "the rings about the axis come from elements of uneven gain; --stripes sort removes them:" \
     "$out/scan_volume_stripes.tif.xy.png (docs/corrections.md, \"Stripes\")"

# A half acquisition (360 degrees, axis at element 30.5 of 256, the object
# reaching past the near end: a field of view of 450 elements) next to its
# twin scanned on a 450-element detector. The tool finds the axis, sees that
# it lies near an end and joins opposite projections.
common=(--span 360 --angles 720 --rows 8 --radius 200 --overwrite)
"${lumatra[@]}" synthetic "$out/half.h5" --axis 30.5 "${common[@]}"
"${lumatra[@]}" synthetic "$out/twin.h5" --det 450 --axis 224.5 "${common[@]}"
"${lumatra[@]}" recon "$out/half.h5" -o "$out/half_volume.tif" --center auto --overwrite
"${lumatra[@]}" recon "$out/twin.h5" -o "$out/twin_volume.tif" --center 224.5 --overwrite
/usr/bin/python3 - "$out" <<'PY'
import sys, numpy as np, tifffile
from PIL import Image, ImageDraw
out = sys.argv[1]
half, twin = (tifffile.imread(f"{out}/{n}_volume.tif") for n in ("half", "twin"))
# Both put the axis on pixel side // 2; the joined width follows the axis found.
side = min(half.shape[1], twin.shape[1])
half, twin = half[:, :side, :side], twin[:, :side, :side]
lo, hi = np.percentile(twin, [0.5, 99.5])
row = lambda v: np.clip((v[len(v) // 2] - lo) / (hi - lo) * 255, 0, 255).astype(np.uint8)
gap = np.zeros((half.shape[1], 8), np.uint8)
pair = np.hstack([row(half), gap, row(twin)])
sheet = Image.new("L", (pair.shape[1], pair.shape[0] + 22), 0)
sheet.paste(Image.fromarray(pair), (0, 0))
draw = ImageDraw.Draw(sheet)
draw.text((4, pair.shape[0] + 5), "half acquisition, joined (256 elements)", fill=255)
draw.text((side + 12, pair.shape[0] + 5), "full-detector twin (450 elements)", fill=255)
sheet.save(f"{out}/half_vs_twin.png")
rel = np.sqrt(np.mean((half - twin) ** 2)) / (hi - lo)
print(f"half acquisition vs its full-detector twin: {half.shape[1]} x {half.shape[2]} slices, "
      f"RMS difference {100 * rel:.2f} % of the twin's range; side by side: {out}/half_vs_twin.png")
PY

# A short live run: the scan played over ZeroMQ at 150 projections a second
# into `lumatra watch`, which shows its slices in a page on 127.0.0.1 while
# they arrive (the address goes to live_page.txt), keeps the frames and writes
# the whole volume when the scan ends; then the latency summary. (The page in
# a browser: docs/live_page.png, taken by python/tests/test_live_page.py.)
rm -f "$out/live_address.txt"
"${lumatra[@]}" send "$out/scan.h5" --to tcp://127.0.0.1:0 --rate 150 -q > "$out/live_address.txt" &
sender=$!
for _ in $(seq 100); do [ -s "$out/live_address.txt" ] && break; sleep 0.1; done
"${lumatra[@]}" watch "$(head -n 1 "$out/live_address.txt")" -o "$out/live_volume.h5" \
  --keep "$out/live_frames.h5" --overwrite --timeout 20 --summary "$out/live_summary.json" -q \
  > "$out/live_page.txt"
wait "$sender"
/usr/bin/python3 - "$out/live_summary.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
c, l = s["counters"], s["latency"]
print(f"live run: {c['received']} projections received ({c['lost']} lost), {l['updates']} "
      f"slices' updates, latency median {l['median_ms']:.0f} ms, 99th percentile "
      f"{l['p99_ms']:.0f} ms; volume {s['output']} written {s['final_seconds']:.1f} s after the end")
PY
