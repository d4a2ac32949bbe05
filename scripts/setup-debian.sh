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
packages+=(python3-zmq)  # lumatra watch/send: the ZeroMQ source
packages+=(python3-selenium chromium chromium-driver)  # tests: the live page in a headless browser

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
