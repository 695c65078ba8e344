#!/usr/bin/env bash
# The beam-data demo: pdxSend sends electron-beam and gas-detector packets while the
# IOC runs st-beamdata.cmd. Everything runs in a network namespace that this script
# makes for itself (unshare -n; as a non-root user a user namespace as well), with
# only its own loopback interface: no packet can reach the host's network.
#
#   iocBoot/iocSoran/beamdata.sh        (after ./setup.sh has built build/)
#
# SORAN_BUILD names another build folder (default: build at the top of the clone).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${SORAN_BUILD:-$here/../../build}
ioc=$build/bin/soranIoc
pdxsend=$build/bin/pdxSend

if [ "${1:-}" != "--in-namespace" ]; then
  for program in "$ioc" "$pdxsend"; do
    if [ ! -x "$program" ]; then
      echo "beamdata.sh: $program is missing; build first (./setup.sh demo)" >&2
      exit 1
    fi
  done
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --net -- "$0" --in-namespace
  fi
  exec unshare --net --map-root-user -- "$0" --in-namespace
fi

# Inside the namespace: nothing but lo, brought up with a route for multicast.
if ip -o link show | grep -v ': lo:' | grep -q .; then
  echo "beamdata.sh: the namespace has interfaces other than lo; stopping" >&2
  exit 1
fi
ip link set lo up
ip route add 224.0.0.0/4 dev lo

"$pdxsend" --interface lo --kind ebeam --charge 250 --pulse-id 1000 --count 0 --rate 200 &
ebeam=$!
"$pdxsend" --interface lo --kind gdet --gdet 1,2,3,4 --count 0 --rate 200 &
gdet=$!
trap 'kill "$ebeam" "$gdet" 2>/dev/null || true; wait 2>/dev/null || true' EXIT

cd "$here"
"$ioc" st-beamdata.cmd </dev/null
