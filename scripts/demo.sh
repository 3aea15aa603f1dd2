#!/usr/bin/env bash
# Installs what is missing, builds, and runs OradelLIBS on a stand-in rig of three
# spectrometers and the probe tube drive.
#   With a display: opens the window; close it to end.
#   Without one (or with --headless): runs on a virtual display, enters a short sweep,
#   presses start, answers the boxes, saves a screenshot and ends by itself.
# Options: --headless, --no-install, --build-dir DIR (default build/), --screen WxH (the
# virtual display's size, default 1920x1080, at least 1280x720); arguments after -- go to the
# rig launcher (see build/sim/rig/oradel-rig --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
headless=0
install=1
build="$root/build"
rig_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --headless) headless=1 ;;
    --no-install) install=0 ;;
    --build-dir) shift; build=$(mkdir -p "$1" && cd "$1" && pwd) ;;
    --screen)
      shift
      if ! [[ "${1:-}" =~ ^([0-9]+)x([0-9]+)$ ]] || [ "${BASH_REMATCH[1]}" -lt 1280 ] ||
        [ "${BASH_REMATCH[2]}" -lt 720 ]; then
        echo "--screen takes WIDTHxHEIGHT of at least 1280x720" >&2
        exit 2
      fi
      export RIG_UI_SCREEN=$1 ;;
    --) shift; rig_options=("$@"); break ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
  shift
done

if [ "$install" -eq 1 ]; then
  bash "$root/scripts/install-deps.sh"
fi

echo "== building into $build =="
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${ORADEL_JOBS:-$(nproc)}" --target OradelLIBS oradel-rig oradel_sample_spectrum oradel_app_icon \
  oradel-browser-shots

# shellcheck source=../sim/rig/rig_ui.sh
source "$root/sim/rig/rig_ui.sh"
# umockdev keeps its sockets under TMPDIR; their paths must stay short.
export TMPDIR=/tmp

run="$build/demo/$(date +%Y%m%d-%H%M%S)"
mkdir -p "$run"
# A plasma of known temperature and density, so the window shows both; given options come later
# and win.
launch_rig=("$build/sim/rig/oradel-rig" --workdir "$run/workdir" --plasma-by-angle "0:11500:9e16,2:12500:1.1e17" "${rig_options[@]}")
launch_program=(-- "$build/app/OradelLIBS")
launch=("${launch_rig[@]}" "${launch_program[@]}")

report() {
  local db="$run/workdir/SQL/1208_02_duvadar.db"
  echo
  echo "Working directory: $run/workdir"
  echo "Database:          $db"
  if command -v sqlite3 >/dev/null && [ -f "$db" ]; then
    echo "                   $(sqlite3 "$db" 'SELECT COUNT(*) FROM measure') run(s)," \
      "$(sqlite3 "$db" 'SELECT COUNT(*) FROM spectrometer') stored spectra"
  fi
  echo "CSV files:         $run/workdir/csv/"
  if [ -d "$run/workdir/csv" ]; then
    ls "$run/workdir/csv" | sed 's/^/                   /'
  fi
}

if [ "$headless" -eq 0 ] && rig_ui_display_reachable; then
  echo "== OradelLIBS on display $DISPLAY; close the window to end; the run log follows =="
  status=0
  "${launch[@]}" || status=$?
  report
  exit $status
fi

# Headless: a virtual display and an operator made of xdotool.
log="$run/run.log"
screenshot="$run/screenshot.png"
launcher_pid=
cleanup() {
  local status=$?
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -TERM "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  rig_ui_stop_xvfb
  if [ "$status" -ne 0 ]; then
    echo "The demo did not finish (status $status). Run log: $log" >&2
    if [ -s "$log" ]; then
      echo "---- its last 20 lines ----" >&2
      tail -n 20 "$log" >&2
    fi
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== no display: running on a virtual one of ${RIG_UI_SCREEN}; the run log goes to $log =="
rig_ui_start_xvfb
# The launcher's own deadline ends the program even if this script cannot.
"${launch_rig[@]}" --timeout 300 "${launch_program[@]}" >"$log" 2>&1 &
launcher_pid=$!

window=$(rig_ui_wait_for_window "$RIG_UI_WINDOW_TITLE" 60)
# The drive's set-up chains run right after start-up; a move sent in between would clear
# their pending replies, so wait for them as an operator waits for the status to settle.
rig_ui_wait_for_log "$log" "配置第二步骤成功，目标速度相关指令执行完毕" 60 "$launcher_pid"

echo "== sweep: 3 angles (0°, 1°, 2°), 3 acquisitions each, integration time 53 =="
rig_ui_set_sweep "$window" 53 3 0 2 1
rig_ui_press_start "$window"
rig_ui_wait_for_log "$log" "单次转动测量完成，所有转动测量完成" 120 "$launcher_pid"
rig_ui_answer_box "提示" 20
# The sweep's live angle profile opened beside the plot: its picture, then it is closed so
# that the window's own picture shows the window.
live_profile="$run/live-profile.png"
if rig_ui_close_window "角度分布（实时）" "$live_profile"; then
  echo "Live profile:      $live_profile"
fi
rig_ui_screenshot "$window" "$screenshot"

kill -TERM "$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=
# The history window's angle profile and map of the run, on the same display.
if "$build/sim/rig/oradel-browser-shots" "$run/workdir/SQL/1208_02_duvadar.db" "$run" >>"$log" 2>&1; then
  echo "Browser profile:   $run/browser-profile.png"
  echo "Browser map:       $run/browser-map.png"
else
  echo "The browser's pictures could not be taken (see $log)" >&2
fi
echo "Screenshot:        $screenshot"
echo "Run log:           $log"
report
