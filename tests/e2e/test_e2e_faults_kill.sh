#!/usr/bin/env bash
# OradelLIBS killed with SIGKILL in the middle of a sweep on the stand-in rig: the database it
# leaves passes SQLite's integrity check and holds every spectrum row the run log reported
# stored before the kill.
# Usage: test_e2e_faults_kill.sh RIG_LAUNCHER APPLICATION RIG_UI_SH
set -uo pipefail
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" kill "$@"
# The window must reach the virtual display, whatever platform the test environment chose.
export QT_QPA_PLATFORM=xcb

# No locale at all for the program, as on a fresh system: its window is found by its title only
# when the program switches to a UTF-8 locale by itself.
# shellcheck disable=SC2034 # read by e2e_start_app
app_without_locale=1
e2e_start_app
# Many acquisitions at each of three angles: the kill comes long before the end.
rig_ui_set_sweep "$window" 53 40 -1 1 1 || abort "could not type the sweep"
rig_ui_press_start "$window" || abort "could not press start"

e2e_wait_for_stored_rows 5
e2e_find_app
kill -KILL "$app_pid"
reported=$(stored_lines)

# The launcher ends once its program has gone.
deadline=$((SECONDS + 30))
while kill -0 "$launcher_pid" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || abort "the launcher did not end after the kill"
  sleep 0.05
done
wait "$launcher_pid"
launcher_pid=

db="$workdir/SQL/1208_02_duvadar.db"
[ -f "$db" ] || abort "no database $db"
integrity=$(sqlite3 -batch -noheader "$db" "PRAGMA integrity_check") || abort "sqlite3 could not read $db"
[ "$integrity" = "ok" ] || abort "integrity check: $integrity"
rows=$(sqlite3 -batch -noheader "$db" "SELECT COUNT(*) FROM spectrometer")
# A row may be committed before its log line reached the file; never the other way round.
[ "$rows" -ge "$reported" ] || abort "$reported rows were reported stored, the database holds $rows"
complete=$(sqlite3 -batch -noheader "$db" \
  "SELECT COUNT(*) FROM spectrometer WHERE length(wavelength) = length(intensity) AND length(wavelength) > 0")
[ "$complete" = "$rows" ] || abort "$((rows - complete)) of $rows rows have incomplete spectra"
echo "killed after $reported reported rows: the database is intact and holds $rows rows"
