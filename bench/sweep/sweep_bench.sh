#!/usr/bin/env bash
# Sweep benchmark: OradelLIBS on the stand-in rig (three spectrometers) runs a fixed sweep of
# 5 angles x 5 acquisitions at the shortest integration time, operated through its window on
# a virtual display. Prints the wall time from the start button to the end of the sweep, the
# floor the design allows, their ratio, and the application's CPU time.
#
# The floor: every drive command of the moves blocks for 200 ms, and every device exchange
# of the acquisitions takes the time the emulated devices need per exchange, measured with
# the driver alone (oradel-rig-probe --cycles) on the same rig before and after the sweep.
#
# Usage: bench/sweep/sweep_bench.sh [--build-dir DIR] [--no-build]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
do_build=1
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) shift; build=$(cd "$1" && pwd) ;;
    --no-build) do_build=0 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$do_build" -eq 1 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j "${ORADEL_JOBS:-$(nproc)}" \
    --target OradelLIBS oradel-rig oradel-rig-probe oradel_sample_spectrum oradel_app_icon >/dev/null
fi
rig="$build/sim/rig/oradel-rig"
probe="$build/sim/rig/oradel-rig-probe"
app="$build/app/OradelLIBS"

# shellcheck source=../../sim/rig/rig_ui.sh
source "$root/sim/rig/rig_ui.sh"
export TMPDIR=/tmp
unset DISPLAY

angles=5
acquisitions=5
scratch=$(mktemp -d "$TMPDIR/sweep-bench.XXXXXX")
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

# Exchanges listed in a launcher report between two wall-clock times.
exchanges_between() {
  awk -v s="$2" -v e="$3" '$1 == "exchange" && $2 >= s && $2 <= e { n++ } END { print n + 0 }' "$1"
}
drive_requests_between() {
  awk -v s="$2" -v e="$3" '$1 == "drive-request" && $2 >= s && $2 <= e { n++ } END { print n + 0 }' "$1"
}
# User plus system CPU seconds of a running process.
cpu_seconds() {
  local fields
  fields=$(sed 's/^.*) //' "/proc/$1/stat")
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($12 + $13) / t }' <<<"$fields"
}

# The exchange rate of the emulated rig, with the driver alone doing acquisition cycles.
# Prints "exchanges/s exchanges".
measure_rate() {
  local n=$1 tag=$2 start end exchanges
  "$rig" -q --report "$scratch/$tag.report" -- "$probe" --cycles "$n" --exposure 1 \
    >"$scratch/$tag.out" 2>"$scratch/$tag.err" || { cat "$scratch/$tag.out" "$scratch/$tag.err" >&2; return 1; }
  read -r _ _ _ _ _ _ _ start _ end < <(grep '^cycles ' "$scratch/$tag.out")
  exchanges=$(exchanges_between "$scratch/$tag.report" "$start" "$end")
  awk -v n="$exchanges" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f %d\n", n / (e - s), n }'
}

# 1. The rate before the sweep; it is measured again afterwards, and the faster of the two
# sets the floor (other load on the machine only ever slows the emulation down).
cycles=$((angles * acquisitions))
read -r rate_before rate_exchanges < <(measure_rate $((2 * cycles)) rate-before)

# 2. The sweep through the application's window.
log="$scratch/run.log"
rig_ui_start_xvfb
"$rig" --workdir "$scratch/work" --report "$scratch/sweep.report" --timeout 300 -- "$app" >"$log" 2>&1 &
launcher_pid=$!
window=$(rig_ui_wait_for_window "$RIG_UI_WINDOW_TITLE" 60)
rig_ui_wait_for_log "$log" "配置第二步骤成功，目标速度相关指令执行完毕" 60 "$launcher_pid"
rig_ui_set_sweep "$window" 1 "$acquisitions" 0 $((angles - 1)) 1
app_pid=$(xdotool getwindowpid "$window")
cpu_before=$(cpu_seconds "$app_pid")

done_line="单次转动测量完成，所有转动测量完成"
t0=$EPOCHREALTIME
rig_ui_press_start "$window"
deadline=$((SECONDS + 180))
until tail -c 65536 "$log" | grep -qF "$done_line"; do
  [ $SECONDS -lt $deadline ] || { echo "the sweep did not finish" >&2; tail -n 40 "$log" >&2; exit 1; }
  kill -0 "$launcher_pid" 2>/dev/null || { echo "the program ended" >&2; tail -n 40 "$log" >&2; exit 1; }
  sleep 0.01
done
t1=$EPOCHREALTIME
cpu_after=$(cpu_seconds "$app_pid")

rig_ui_answer_box "提示" 20
kill -TERM "$launcher_pid"
wait "$launcher_pid" || true
launcher_pid=

read -r rate_after _ < <(measure_rate $((2 * cycles)) rate-after)
rate=$(awk -v a="$rate_before" -v b="$rate_after" 'BEGIN { print (a > b ? a : b) }')

stored=$(sqlite3 "$scratch/work/SQL/1208_02_duvadar.db" 'SELECT COUNT(*) FROM spectrometer')
[ "$stored" -eq "$cycles" ] || { echo "expected $cycles stored spectra, found $stored" >&2; exit 1; }
sweep_exchanges=$(exchanges_between "$scratch/sweep.report" "$t0" "$t1")
drive_commands=$(drive_requests_between "$scratch/sweep.report" "$t0" "$t1")
total_cpu=$(awk '$1 == "program-cpu-seconds" { print $2 }' "$scratch/sweep.report")

awk -v t0="$t0" -v t1="$t1" -v cmds="$drive_commands" -v ex="$sweep_exchanges" -v rate="$rate" \
  -v cpu0="$cpu_before" -v cpu1="$cpu_after" -v total="$total_cpu" -v cycles="$cycles" \
  -v angles="$angles" -v acq="$acquisitions" -v rex="$rate_exchanges" -v ra="$rate_before" -v rb="$rate_after" 'BEGIN {
    wall = t1 - t0
    drive = cmds * 0.2
    usb = ex / rate
    floor = drive + usb
    ratio = wall / floor
    printf "sweep: %d angles x %d acquisitions, 3 spectrometers, integration time 1\n", angles, acq
    printf "exchange rate (driver alone):   %.1f exchanges/s (best of before %.1f and after %.1f; %d exchanges in %d cycles)\n", rate, ra, rb, rex, 2 * cycles
    printf "wall time:                      %.3f s\n", wall
    printf "floor:                          %.3f s  (%d drive commands x 0.2 s = %.3f s; %d exchanges / rate = %.3f s)\n", floor, cmds, drive, ex, usb
    printf "ratio wall / floor:             %.3f  (goal <= 1.3: %s)\n", ratio, ratio <= 1.3 ? "met" : "not met"
    printf "application CPU during sweep:   %.3f s  (whole run %.3f s)\n", cpu1 - cpu0, total
  }'
