# Set-up shared by the end-to-end scripts: their arguments, a scratch folder that goes away on
# exit together with the launcher and the virtual display, and an abort showing the run log.
# Usage, sourced first thing: source e2e_common.sh NAME RIG_LAUNCHER APPLICATION RIG_UI_SH
# shellcheck shell=bash disable=SC2034 # the variables are for the sourcing script
rig=$2
app=$3
# shellcheck source=../../sim/rig/rig_ui.sh
source "$4"
export TMPDIR=${TMPDIR:-/tmp}

scratch=$(mktemp -d "$TMPDIR/e2e-$1.XXXXXX")
workdir="$scratch/work"
log="$scratch/run.log"
launcher_pid=
log_tail=40 # run log lines an abort shows
# Set to 1 before e2e_start_app: the program starts without any locale setting, so that only its
# own switch to a UTF-8 locale gives its window a title the search finds.
app_without_locale=0

cleanup() {
  if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
    kill -TERM "$launcher_pid"
    wait "$launcher_pid"
  fi
  rig_ui_stop_xvfb
  rm -rf "$scratch"
}
trap cleanup EXIT

abort() {
  echo "FAIL: $*" >&2
  echo "---- run log (last $log_tail lines) ----" >&2
  tail -n "$log_tail" "$log" >&2
  # A program that printed nothing at all is stuck before its first line: show where the
  # launcher and everything it started are waiting.
  if [ ! -s "$log" ] && [ -n "$launcher_pid" ]; then
    echo "---- the launcher's processes and where they wait ----" >&2
    ps -o pid,ppid,stat,wchan:32,etime,args --ppid "$launcher_pid" -p "$launcher_pid" >&2 2>&1 || true
  fi
  exit 1
}

# Starts the virtual display and the program on the rig (launcher options as arguments), then
# waits for its window (in $window) and the drive's start-up set-up.
# shellcheck disable=SC2120 # launcher options are optional
e2e_start_app() {
  rig_ui_start_xvfb || abort "no virtual display"
  local program=("$app")
  if [ "$app_without_locale" = 1 ]; then
    program=(env -u LC_ALL -u LC_CTYPE -u LANG -u LANGUAGE "$app")
  fi
  "$rig" --workdir "$workdir" --timeout 240 "$@" -- "${program[@]}" >"$log" 2>&1 &
  launcher_pid=$!

  window=$(rig_ui_wait_for_window "$RIG_UI_WINDOW_TITLE" 90) || abort "the window did not appear"
  rig_ui_wait_for_log "$log" "配置第二步骤成功，目标速度相关指令执行完毕" 90 "$launcher_pid" ||
    abort "the drive set-up did not finish"
}

# How many spectrum rows the run log reported stored so far.
stored_lines() { grep -cxF "spectrometer表数据保存成功" "$log"; }

# Waits until the run log reports COUNT spectrum rows stored, while the program runs.
e2e_wait_for_stored_rows() {
  local count=$1 deadline=$((SECONDS + 120))
  until [ "$(stored_lines)" -ge "$count" ]; do
    kill -0 "$launcher_pid" 2>/dev/null || abort "the program ended before storing $count spectra"
    [ $SECONDS -lt $deadline ] || abort "$count spectra were not stored within 120 s"
    sleep 0.05
  done
}

# The program's own process (a child of the launcher), in $app_pid.
e2e_find_app() {
  app_pid=$(pgrep -P "$launcher_pid" -f -- "$app" | head -n1)
  [ -n "$app_pid" ] || abort "the program's process was not found"
}
