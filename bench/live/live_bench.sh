#!/usr/bin/env bash
# Live view benchmark: OradelLIBS on the stand-in rig (three spectrometers by default) shows the
# live view (连续采集) at a short integration time, operated through its window on a virtual
# display. Prints the frames drawn per second, the GUI thread's share of one core and its
# longest event-loop stall and 99th percentile over the measured span.
#
# A frame counts when the window draws a combined spectrum: the log line of each processed
# spectrum the plot takes ("接收到处理后的数据").
#
# Usage: bench/live/live_bench.sh [--build-dir DIR] [--seconds N] [--spectrometers N]
#                                 [--integration-time US] [--keep]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
seconds=10
spectrometers=3
integration=53
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) shift; build=$(cd "$1" && pwd) ;;
    --seconds) shift; seconds=$1 ;;
    --spectrometers) shift; spectrometers=$1 ;;
    --integration-time) shift; integration=$1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
rig="$build/sim/rig/oradel-rig"
app="$build/app/OradelLIBS"

# shellcheck source=../../sim/rig/rig_ui.sh
source "$root/sim/rig/rig_ui.sh"
export TMPDIR=/tmp
unset DISPLAY
export QT_MESSAGE_PATTERN='T%{time process} %{message}'
# The live view's button in the top strip, in a window of the form's size (strip at 309,20;
# the button at 1290,8 in it, 140 x 35).
live_button=(1669 45)
frame_line="接收到处理后的数据"

scratch=$(mktemp -d "$TMPDIR/live-bench.XXXXXX")
launcher_pid=
cleanup() {
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rig_ui_stop_xvfb
  if [ "$keep" -eq 1 ]; then echo "scratch folder kept: $scratch" >&2; else rm -rf "$scratch"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_seconds() {
  local fields
  fields=$(sed 's/^.*) //' "$1")
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($12 + $13) / t }' <<<"$fields"
}
frames_logged() {
  grep -cF -- "$frame_line" "$1" || true
}

log="$scratch/run.log"
rig_ui_start_xvfb
ORADEL_STALL_METER="$scratch/stalls" \
"$rig" -n "$spectrometers" --workdir "$scratch/work" --timeout 600 -- "$app" >"$log" 2>&1 &
launcher_pid=$!
window=$(rig_ui_wait_for_window "$RIG_UI_WINDOW_TITLE" 60)
rig_ui_wait_for_log "$log" "配置第二步骤成功，目标速度相关指令执行完毕" 60 "$launcher_pid"
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
rig_ui_set_field "$window" "${RIG_UI_INTEGRATION_TIME[@]}" "$integration"
xdotool key --clearmodifiers Tab
app_pid=$(xdotool getwindowpid "$window")
xdotool mousemove --window "$window" "${live_button[@]}" click 1
rig_ui_wait_for_log "$log" "连续采集开始" 20 "$launcher_pid"
# The first frames pay for warming caches and threads: the span starts after them.
sleep 2
f0=$(frames_logged "$log")
g0=$(cpu_seconds "/proc/$app_pid/task/$app_pid/stat")
c0=$(cpu_seconds "/proc/$app_pid/stat")
t0=$EPOCHREALTIME
sleep "$seconds"
f1=$(frames_logged "$log")
g1=$(cpu_seconds "/proc/$app_pid/task/$app_pid/stat")
c1=$(cpu_seconds "/proc/$app_pid/stat")
t1=$EPOCHREALTIME
xdotool mousemove --window "$window" "${live_button[@]}" click 1
rig_ui_wait_for_log "$log" "连续采集已停止" 20 "$launcher_pid"
kill -TERM "$launcher_pid"
wait "$launcher_pid" || true
launcher_pid=

read -r stall_max stall_p99 stall_ticks < <(
  { awk -v s="$t0" -v e="$t1" '$1 >= s && $1 <= e { print $2 }' "$scratch/stalls" 2>/dev/null || true; } | sort -g |
    awk '{ v[++n] = $1 }
      END {
        if (n == 0) { print "nan nan 0"; exit }
        r = int(0.99 * n); if (r < 0.99 * n) r++; if (r < 1) r = 1
        printf "%.1f %.1f %d\n", v[n], v[r], n
      }')
awk -v f0="$f0" -v f1="$f1" -v g0="$g0" -v g1="$g1" -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" \
  -v n="$spectrometers" -v it="$integration" -v smax="$stall_max" -v sp99="$stall_p99" -v sticks="$stall_ticks" 'BEGIN {
    wall = t1 - t0
    printf "live view: %d spectrometers, integration time %d us, %.1f s measured\n", n, it, wall
    printf "frames drawn:                   %d  (%.1f frames/s; goal >= 10)\n", f1 - f0, (f1 - f0) / wall
    printf "GUI thread CPU:                 %.0f %% of one core  (goal <= 30 %%)\n", 100 * (g1 - g0) / wall
    printf "application CPU:                %.0f %% of one core\n", 100 * (c1 - c0) / wall
    printf "GUI thread stall (10 ms timer): longest %s ms, 99th percentile %s ms  (%d ticks)\n", smax, sp99, sticks
  }'
