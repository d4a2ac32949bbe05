#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need.
# Packages already present are left alone; runs apt-get only when needed.
set -euo pipefail

packages=(build-essential cmake pkg-config binutils libfftw3-dev libgtest-dev googletest
          libbenchmark-dev libpng-dev libtiff-dev gnudatalanguage)
packages+=(python3 python3-numpy python3-pytest python3-tqdm python3-h5py python3-venv python3-pip python3-setuptools python3-wheel)
packages+=(python3-tifffile python3-pil)  # the lumatra command: TIFF stacks and PNG previews
packages+=(python3-dask python3-distributed)  # lumatra.cluster and lumatra recon --scheduler/--workers
packages+=(python3-scipy python3-pywt)  # corrections: zingers, stripes, phase retrieval
packages+=(clang libomp-dev)  # the ThreadSanitizer build: clang and its OpenMP runtime
packages+=(python3-dxchange python3-pandas)  # tests: exchange files written by another program (dxchange needs pandas)
packages+=(python3-zarr python3-numcodecs)  # lumatra recon -o vol.zarr (OME-Zarr)
packages+=(python3-skimage)  # tests: the projector against scikit-image's radon
packages+=(nexus-tools python3-silx)  # tests: NeXus outputs read by readers of their own
packages+=(nodejs)  # tests: a second OME-Zarr reader (tests/ngff, from the npm registry)
packages+=(python3-zmq)  # lumatra watch/send: the ZeroMQ source
packages+=(python3-selenium chromium chromium-driver)  # tests: the live page in a headless browser
packages+=(iproute2 vde2)  # bench/rehearse_hosts.py: simulated hosts (ip netns) and a link that delays (vde_switch, wirefilter)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
command -v npm >/dev/null || missing+=(npm)  # some builds of nodejs bring their own npm
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The OME-Zarr reader the tests hold the tool's stores to: the exact versions
# tests/ngff/package.json names, installed beside it. No lock file is kept:
# the reader's own dependencies come at the versions those two packages ask for.
ngff="$(dirname "$0")/../tests/ngff"
if [ ! -d "$ngff/node_modules/@fideus-labs/ngff-zarr" ]; then
  (cd "$ngff" && npm install --no-package-lock --no-audit --no-fund --loglevel=error)
fi
