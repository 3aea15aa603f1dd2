#!/usr/bin/env bash
# Start-up of OradelLIBS on the stand-in rig with 3 and 8 spectrometers, on a virtual display:
# per run, the seconds from the program's start to its window on the screen, and the time its
# own log gives to the last line of the spectrometers' start-up. Prints every run and the
# median of each.
#
# Usage: bench/driver/startup_bench.sh [--build-dir DIR] [--runs N] [--rig FILE]
# --rig takes the launcher (and so the stand-in) from elsewhere, e.g. another revision's build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
runs=5
rig=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) shift; build=$(cd "$1" && pwd) ;;
    --runs) shift; runs=$1 ;;
    --rig) shift; rig=$(realpath "$1") ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
rig=${rig:-$build/sim/rig/oradel-rig}
app="$build/app/OradelLIBS"
# shellcheck source=../../sim/rig/rig_ui.sh
source "$root/sim/rig/rig_ui.sh"
export TMPDIR=/tmp
unset DISPLAY
# Every log line starts with the seconds since the program's start.
export QT_MESSAGE_PATTERN='T%{time process} %{message}'

scratch=$(mktemp -d "$TMPDIR/startup-bench.XXXXXX")
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rig_ui_stop_xvfb
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# One start-up with N spectrometers: prints "window SECONDS log SECONDS".
startup() {
  local n=$1 tag=$2 log
  log="$scratch/$tag.log"
  "$rig" -q -n "$n" --workdir "$scratch/$tag" --timeout 120 -- "$app" >"$log" 2>&1 &
  launcher_pid=$!
  rig_ui_time_to_window "$launcher_pid" "$log" "with $n spectrometers" || exit 1
  sleep 1 # the rest of the start-up log
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" || true
  launcher_pid=
  # The program's own line ending the spectrometers' start-up.
  local logged
  logged=$(awk '/设备检测完成/ { t = $2 } END { print t }' "$log")
  printf 'window %s log %s\n' "$rig_ui_window_seconds" "${logged:-?}"
}

rig_ui_start_xvfb
for n in 3 8; do
  windows=()
  for k in $(seq 1 "$runs"); do
    line=$(startup "$n" "s$n-$k")
    echo "spectrometers $n run $k $line"
    windows+=("$(awk '{ print $2 }' <<<"$line")")
  done
  echo "spectrometers $n median window $(printf '%s\n' "${windows[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p") s"
done
