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
  exit 1
}
