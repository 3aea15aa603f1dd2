#!/usr/bin/env bash
# Driver figures on the emulated rig with 1, 3 and 8 spectrometers: the time to stop a
# measurement on devices that went silent (and what the pool's destructor adds), and the
# number of device exchanges per second the rig serves while every device acquires.
#
# Usage: bench/driver/driver_bench.sh [--build-dir DIR]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
case "${1:-}" in
  --build-dir) build=$(cd "$2" && pwd) ;;
  -h|--help) sed -n '2,6p' "$0"; exit 0 ;;
esac
export TMPDIR=/tmp
for mode in stop rate; do
  for n in 1 3 8; do
    "$build/bench/bench_driver" "$mode" "$n"
  done
done
