#!/usr/bin/env bash
# Sweep benchmark: OradelLIBS on the stand-in rig (three spectrometers) runs a fixed sweep at
# the shortest integration time, operated through its window on a virtual display. Prints the
# wall time from the start button to the end of the sweep, the floor the design allows, their
# ratio, and the application's CPU time; then where the exchanges' time goes: one device's time
# from an exchange to its next and the USB ioctls per exchange, in the program and with the
# driver alone. The default sweep is 5 angles x 5 acquisitions.
#
# --long runs 40 angles x 10 acquisitions and adds what a long run wears down: the GUI
# thread's CPU per acquisition, the export time of the first and the last angle, the
# resident memory at the start and the end of the sweep, the disk syncs per acquisition
# (perf's syscall tracepoints, or strace -c where perf cannot), and the start-up time to the
# window with 3 and with 8 spectrometers.
#
# The floor: every drive command of the moves is followed by the drive's 200 ms pause, and every
# device exchange of the acquisitions takes the time the emulated devices need per exchange,
# measured with the driver alone (oradel-rig-probe --cycles) on the same rig before and after the sweep.
#
# Every mode ends with the GUI thread's stalls over the sweep: the program's 10 ms timer
# (ORADEL_STALL_METER) records how late each of its ticks came; the longest and the 99th
# percentile are printed.
#
# Usage: bench/sweep/sweep_bench.sh [--build-dir DIR] [--no-build] [--long]
#                                   [--angles N] [--acquisitions N] [--keep]
# --keep leaves the scratch folder (run log, database, CSV files, launcher reports) in place.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build"
do_build=1
long=0
keep=0
angles=
acquisitions=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) shift; build=$(cd "$1" && pwd) ;;
    --no-build) do_build=0 ;;
    --long) long=1 ;;
    --angles) shift; angles=$1 ;;
    --acquisitions) shift; acquisitions=$1 ;;
    --keep) keep=1 ;;
    -h|--help) sed -n '2,25p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done
# A long run must come closer to the floor: its start and end weigh less.
if [ "$long" -eq 1 ]; then
  angles=${angles:-40}
  acquisitions=${acquisitions:-10}
  ratio_goal=1.1
else
  angles=${angles:-5}
  acquisitions=${acquisitions:-5}
  ratio_goal=1.3
fi

# The window takes angles from -15° to 15°: up to 16 angles from 0° in 1° steps, up to 31 from
# -15° in 1° steps, more in 0.5° steps.
if [ "$angles" -le 16 ]; then
  first_angle=0 step=1
elif [ "$angles" -le 31 ]; then
  first_angle=-15 step=1
elif [ "$angles" -le 61 ]; then
  first_angle=-15 step=0.5
else
  echo "at most 61 angles fit between -15° and 15°" >&2
  exit 2
fi
last_angle=$(awk -v a="$first_angle" -v n="$angles" -v s="$step" 'BEGIN { print a + (n - 1) * s }')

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
# Every log line of the application starts with the seconds since its first one, so the
# log itself times the exports.
export QT_MESSAGE_PATTERN='T%{time process} %{message}'

scratch=$(mktemp -d "$TMPDIR/sweep-bench.XXXXXX")
launcher_pid=
sync_pid=
cleanup() {
  if [ -n "$sync_pid" ] && kill -0 "$sync_pid" 2>/dev/null; then
    kill -INT "$sync_pid" 2>/dev/null || true
    wait "$sync_pid" 2>/dev/null || true
  fi
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rig_ui_stop_xvfb
  if [ "$keep" -eq 1 ]; then
    echo "scratch folder kept: $scratch" >&2
  else
    rm -rf "$scratch"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Exchanges listed in a launcher report between two wall-clock times.
exchanges_between() {
  awk -v s="$2" -v e="$3" '$1 == "exchange" && $2 >= s && $2 <= e { n++ } END { print n + 0 }' "$1"
}
# Where the time of the exchanges goes: the mean time from one exchange of a device to its next
# (pauses over 100 ms, the moves, left out) and the USB ioctls per exchange, as
# "MS SUBMITS EMPTY_REAPS".
exchange_pace() {
  awk '$1 == "exchange" { d = $3; if (d in last && ($2 - last[d]) < 0.1) { sum += $2 - last[d]; n++ } last[d] = $2; ex++ }
       $1 == "usb" { submits = $3; empty = $7 }
       END { printf "%.2f %.2f %.2f\n", n ? 1000 * sum / n : 0, ex ? submits / ex : 0, ex ? empty / ex : 0 }' "$1"
}
drive_requests_between() {
  awk -v s="$2" -v e="$3" '$1 == "drive-request" && $2 >= s && $2 <= e { n++ } END { print n + 0 }' "$1"
}
# User plus system CPU seconds of a running process, or of one of its threads.
cpu_seconds() {
  local fields
  fields=$(sed 's/^.*) //' "$1")
  awk -v t="$(getconf CLK_TCK)" '{ printf "%.3f", ($12 + $13) / t }' <<<"$fields"
}
rss_mb() {
  awk '$1 == "VmRSS:" { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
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

# Counts the fsync and fdatasync calls of process PID into FILE until stopped with SIGINT;
# sets sync_pid and sync_tool. perf reads the kernel's syscall tracepoints and costs the
# program nothing; strace stops it at every system call, which slows the sweep down.
start_sync_count() {
  local pid=$1 file=$2
  if perf stat -e syscalls:sys_enter_fsync true >/dev/null 2>&1; then
    perf stat -x, -e syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync -p "$pid" -o "$file" &
    sync_pid=$!
    sync_tool=perf
  elif command -v strace >/dev/null; then
    strace -f -c -e trace=fsync,fdatasync -p "$pid" -o "$file" 2>/dev/null &
    sync_pid=$!
    sync_tool=strace
  else
    sync_tool=none
    return 0
  fi
  sleep 0.5 # both attach asynchronously
}
stop_sync_count() {
  [ -n "$sync_pid" ] || return 0
  kill -INT "$sync_pid" 2>/dev/null || true
  wait "$sync_pid" 2>/dev/null || true
  sync_pid=
}
syncs_counted() {
  case "$sync_tool" in
    perf) awk -F, '$3 ~ /sys_enter_f(data)?sync/ { n += $1 } END { print n + 0 }' "$1" ;;
    strace) awk '$NF == "fsync" || $NF == "fdatasync" { n += $4 } END { print n + 0 }' "$1" ;;
    *) echo "" ;;
  esac
}

# Seconds from the program's start to its window on the screen, with N spectrometers; into
# startup_result (not printed: the launcher must stay known to the clean-up on every way out).
startup_seconds() {
  local n=$1 tag=$2
  "$rig" -q -n "$n" --workdir "$scratch/$tag" --timeout 120 -- "$app" >"$scratch/$tag.log" 2>&1 &
  launcher_pid=$!
  rig_ui_time_to_window "$launcher_pid" "$scratch/$tag.log" "with $n spectrometers" || exit 1
  kill -TERM "$launcher_pid"
  wait "$launcher_pid" || true
  launcher_pid=
  startup_result=$rig_ui_window_seconds
}
# The median of three start-ups, into startup_result.
startup_median() {
  local n=$1 runs=()
  for k in 1 2 3; do
    startup_seconds "$n" "startup-$n-$k"
    runs+=("$startup_result")
  done
  startup_result=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
}

# Per angle, two times in seconds from the export's first log line: to its line saying the
# rows were read back, and to the next line the program logs after the export.
export_times() {
  awk '
    match($0, /^T *[0-9]+\.[0-9]+ /) {
      t = substr($0, 2, RLENGTH - 2) + 0
      if (started != "") {
        if (index($0, "获取当前测量的光谱数据成功")) read = t - started
        else { print read, t - started; started = "" }
      }
      if (index($0, "保存数据到本地功能触发")) { started = t; read = 0 }
    }' "$1"
}

# 1. The rate before the sweep; it is measured again afterwards, and the faster of the two
# sets the floor (other load on the machine only ever slows the emulation down).
cycles=$((angles * acquisitions))
rate_cycles=$((2 * cycles < 200 ? 2 * cycles : 200))
read -r rate_before rate_exchanges < <(measure_rate "$rate_cycles" rate-before)

# 2. The sweep through the application's window.
log="$scratch/run.log"
rig_ui_start_xvfb
ORADEL_STALL_METER="$scratch/stalls" \
"$rig" --workdir "$scratch/work" --report "$scratch/sweep.report" --timeout 1800 -- "$app" >"$log" 2>&1 &
launcher_pid=$!
window=$(rig_ui_wait_for_window "$RIG_UI_WINDOW_TITLE" 60)
rig_ui_wait_for_log "$log" "配置第二步骤成功，目标速度相关指令执行完毕" 60 "$launcher_pid"
rig_ui_set_sweep "$window" 1 "$acquisitions" "$first_angle" "$last_angle" "$step"
app_pid=$(xdotool getwindowpid "$window")
sync_tool=none
if [ "$long" -eq 1 ]; then
  start_sync_count "$app_pid" "$scratch/syncs"
fi
cpu_before=$(cpu_seconds "/proc/$app_pid/stat")
gui_before=$(cpu_seconds "/proc/$app_pid/task/$app_pid/stat")
rss_start=$(rss_mb "$app_pid")

done_line="单次转动测量完成，所有转动测量完成"
t0=$EPOCHREALTIME
rig_ui_press_start "$window"
deadline=$((SECONDS + 180 + cycles))
# Looked for only now and then: a tight loop of processes would slow the machine the sweep runs
# on. The wall time comes from the program's own log, to the millisecond.
until tail -c 65536 "$log" | grep -qF "$done_line"; do
  [ $SECONDS -lt $deadline ] || { echo "the sweep did not finish" >&2; tail -n 40 "$log" >&2; exit 1; }
  kill -0 "$launcher_pid" 2>/dev/null || { echo "the program ended" >&2; tail -n 40 "$log" >&2; exit 1; }
  sleep 0.25
done
t1=$EPOCHREALTIME
cpu_after=$(cpu_seconds "/proc/$app_pid/stat")
gui_after=$(cpu_seconds "/proc/$app_pid/task/$app_pid/stat")
rss_end=$(rss_mb "$app_pid")
stop_sync_count

rig_ui_answer_box "提示" 20
kill -TERM "$launcher_pid"
wait "$launcher_pid" || true
launcher_pid=

# The ticks of the stall meter from the press of the start button to the end of the sweep.
read -r stall_max stall_p99 stall_ticks < <(
  { awk -v s="$t0" -v e="$t1" '$1 >= s && $1 <= e { print $2 }' "$scratch/stalls" 2>/dev/null || true; } | sort -g |
    awk '{ v[++n] = $1 }
      END {
        if (n == 0) { print "nan nan 0"; exit }
        r = int(0.99 * n); if (r < 0.99 * n) r++; if (r < 1) r = 1
        printf "%.1f %.1f %d\n", v[n], v[r], n
      }')

read -r rate_after _ < <(measure_rate "$rate_cycles" rate-after)
rate=$(awk -v a="$rate_before" -v b="$rate_after" 'BEGIN { print (a > b ? a : b) }')

stored=$(sqlite3 "$scratch/work/SQL/1208_02_duvadar.db" 'SELECT COUNT(*) FROM spectrometer')
[ "$stored" -eq "$cycles" ] || { echo "expected $cycles stored spectra, found $stored" >&2; exit 1; }
sweep_exchanges=$(exchanges_between "$scratch/sweep.report" "$t0" "$t1")
drive_commands=$(drive_requests_between "$scratch/sweep.report" "$t0" "$t1")
total_cpu=$(awk '$1 == "program-cpu-seconds" { print $2 }' "$scratch/sweep.report")
read -r pace_sweep submits_sweep empty_sweep < <(exchange_pace "$scratch/sweep.report")
read -r pace_alone submits_alone empty_alone < <(exchange_pace "$scratch/rate-before.report")

# From the press of the start button to the end of the sweep, by the program's log.
wall=$(awk -v done="$done_line" '
  match($0, /^T *[0-9]+\.[0-9]+ /) {
    t = substr($0, 2, RLENGTH - 2) + 0
    if (index($0, "开始测量按钮触发")) start = t
    if (index($0, done)) end = t
  }
  END { printf "%.3f\n", end - start }' "$log")
awk -v wall="$wall" -v cmds="$drive_commands" -v ex="$sweep_exchanges" -v rate="$rate" \
  -v cpu0="$cpu_before" -v cpu1="$cpu_after" -v total="$total_cpu" -v cycles="$cycles" \
  -v angles="$angles" -v acq="$acquisitions" -v rex="$rate_exchanges" -v ra="$rate_before" -v rb="$rate_after" \
  -v goal="$ratio_goal" -v rcycles="$rate_cycles" -v a0="$first_angle" -v a1="$last_angle" -v step="$step" \
  -v ps="$pace_sweep" -v pa="$pace_alone" -v ss="$submits_sweep" -v es="$empty_sweep" -v sa="$submits_alone" \
  -v ea="$empty_alone" -v smax="$stall_max" -v sp99="$stall_p99" -v sticks="$stall_ticks" 'BEGIN {
    drive = cmds * 0.2
    usb = ex / rate
    floor = drive + usb
    ratio = wall / floor
    printf "sweep: %d angles x %d acquisitions (%s° to %s° in %s° steps), 3 spectrometers, integration time 1\n", angles, acq, a0, a1, step
    printf "exchange rate (driver alone):   %.1f exchanges/s (best of before %.1f and after %.1f; %d exchanges in %d cycles)\n", rate, ra, rb, rex, rcycles
    printf "wall time:                      %.3f s\n", wall
    printf "floor:                          %.3f s  (%d drive commands x 0.2 s = %.3f s; %d exchanges / rate = %.3f s)\n", floor, cmds, drive, ex, usb
    printf "ratio wall / floor:             %.3f  (goal <= %.1f: %s)\n", ratio, goal, ratio <= goal ? "met" : "not met"
    printf "application CPU during sweep:   %.3f s  (whole run %.3f s)\n", cpu1 - cpu0, total
    printf "one device, exchange to next:   %.2f ms in the program, %.2f ms driver alone\n", ps, pa
    printf "USB ioctls per exchange:        program %.2f submits + %.2f empty reaps, driver alone %.2f + %.2f\n", ss, es, sa, ea
    printf "GUI thread stall (10 ms timer): longest %s ms, 99th percentile %s ms  (%d ticks over the sweep; goal longest <= 30 ms)\n", smax, sp99, sticks
  }'

[ "$long" -eq 1 ] || exit 0

export_times "$log" >"$scratch/exports"
syncs=$(syncs_counted "$scratch/syncs")
startup_median 3
startup_3=$startup_result
startup_median 8
startup_8=$startup_result
awk -v g0="$gui_before" -v g1="$gui_after" -v cycles="$cycles" -v r0="$rss_start" -v r1="$rss_end" \
  -v syncs="$syncs" -v tool="$sync_tool" -v s3="$startup_3" -v s8="$startup_8" -v angles="$angles" '
  { r[++n] = $1; e[n] = $2 }
  function mean(a, from, to,   k, sum) { for (k = from; k <= to; k++) sum += a[k]; return sum / (to - from + 1) }
  END {
    printf "GUI thread CPU per acquisition: %.2f ms  (goal <= 8 ms)\n", 1000 * (g1 - g0) / cycles
    if (n > 0) {
      k = n < 5 ? n : 5
      printf "export time, first angle:       %.1f ms  (reading back %.1f ms; first %d angles: mean %.1f ms, reading back %.1f ms)\n", \
        1000 * e[1], 1000 * r[1], k, 1000 * mean(e, 1, k), 1000 * mean(r, 1, k)
      printf "export time, last angle:        %.1f ms  (reading back %.1f ms; last %d angles: mean %.1f ms, reading back %.1f ms)\n", \
        1000 * e[n], 1000 * r[n], k, 1000 * mean(e, n - k + 1, n), 1000 * mean(r, n - k + 1, n)
      printf "export time, last / first:      %.2f  (means of %d angles %.2f; goal <= 1.3)\n", \
        (e[1] > 0 ? e[n] / e[1] : 0), k, (mean(e, 1, k) > 0 ? mean(e, n - k + 1, n) / mean(e, 1, k) : 0)
    } else {
      printf "export time:                    not found in the run log\n"
    }
    if (n != angles) printf "  (expected %d exports, found %d)\n", angles, n
    printf "resident memory:                %.1f MB at the start, %.1f MB at the end (growth %.1f MB, goal <= 20 MB)\n", r0, r1, r1 - r0
    if (syncs != "")
      printf "disk syncs per acquisition:     %.2f  (%d fsync + fdatasync over the sweep, counted with %s; goal <= 2)\n", syncs / cycles, syncs, tool
    else
      printf "disk syncs per acquisition:     not measured (neither perf nor strace available)\n"
    printf "start-up to the window:         %.3f s with 3 spectrometers, %.3f s with 8 (median of 3; goals <= 0.5 s and <= 0.7 s)\n", s3, s8
  }' "$scratch/exports"
