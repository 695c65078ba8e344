#!/usr/bin/env bash
# Set-up for a fresh Debian machine: installs what is missing, builds, then
#   ./setup.sh demo   runs the demo IOC (the main job)
#   ./setup.sh test   runs the whole test suite
set -euo pipefail
cd "$(dirname "$0")"

verb=${1:-}
case "$verb" in
  demo|test) ;;
  *) echo "usage: $0 demo|test" >&2; exit 2 ;;
esac

packages=(cmake g++ make ninja-build pkg-config libtiff-dev libgtest-dev libgmock-dev
          libbenchmark-dev iproute2 util-linux)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    echo "or run the whole set-up as root: sudo $0 $verb" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -G Ninja -DSORAN_BUILD_BENCH=ON
cmake --build build -j "$jobs"

case "$verb" in
  demo)
    if [ -x build/bin/soranIoc ] && [ -f iocBoot/iocSoran/st.cmd ]; then
      cd iocBoot/iocSoran
      exec ../../build/bin/soranIoc st.cmd
    fi
    echo "Built. The IOC host is not part of the build yet, so there is no demo to run."
    ;;
  test)
    cd build
    ctest --output-on-failure -j "$jobs"
    ;;
esac
