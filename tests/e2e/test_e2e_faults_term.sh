#!/usr/bin/env bash
# OradelLIBS asked to end with SIGTERM (a logout, a shutdown) in the middle of a sweep on the
# stand-in rig: the run ends as the stop button ends it, every row the run log reported stored
# is in the database, the angle in progress has its CSV file, no drive command follows the
# stop, and the program exits with status 0.
# Usage: test_e2e_faults_term.sh RIG_LAUNCHER APPLICATION RIG_UI_SH
set -uo pipefail
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" term "$@"
export QT_QPA_PLATFORM=xcb
# A screen lower than the form: the window fills it and its control panel scrolls, so the
# operator's clicks must scroll it to reach the start button.
export RIG_UI_SCREEN=1366x768

e2e_start_app
rig_ui_set_sweep "$window" 53 40 -1 1 1 || abort "could not type the sweep"
rig_ui_press_start "$window" || abort "could not press start"

e2e_wait_for_stored_rows 5
e2e_find_app
kill -TERM "$app_pid"

deadline=$((SECONDS + 30))
while kill -0 "$launcher_pid" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || abort "the program did not end within 30 s of SIGTERM"
  sleep 0.05
done
wait "$launcher_pid"
status=$?
launcher_pid=
[ "$status" = 0 ] || abort "the program ended with status $status instead of 0"

grep -qxF "测量已停止" "$log" || abort "the run was not stopped"
# Nothing is sent to the drive once the run has stopped.
if sed -n '/^测量已停止$/,$p' "$log" | grep -q "^发送设置目标位置指令"; then
  abort "a drive command followed the stop"
fi
db="$workdir/SQL/1208_02_duvadar.db"
[ -f "$db" ] || abort "no database $db"
integrity=$(sqlite3 -batch -noheader "$db" "PRAGMA integrity_check") || abort "sqlite3 could not read $db"
[ "$integrity" = "ok" ] || abort "integrity check: $integrity"
reported=$(stored_lines)
rows=$(sqlite3 -batch -noheader "$db" "SELECT COUNT(*) FROM spectrometer")
[ "$rows" = "$reported" ] || abort "$reported rows were reported stored, the database holds $rows"
csv_files=("$workdir"/csv/*.csv)
[ -f "${csv_files[0]}" ] || abort "the angle in progress has no CSV file"
echo "SIGTERM after $reported rows: exit 0, $rows rows, ${#csv_files[@]} CSV file(s)"
