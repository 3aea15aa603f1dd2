#!/usr/bin/env bash
# OradelLIBS on the stand-in rig with spectrometer 2 unplugged in the middle of a long sweep:
# the run ends at once with a warning box naming the device, the window answers afterwards (it closes
# on SIGTERM through its event loop), and the database holds every row reported stored.
# Usage: test_e2e_faults_unplug.sh RIG_LAUNCHER APPLICATION RIG_UI_SH
set -uo pipefail
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" unplug "$@"
# The window must reach the virtual display, whatever platform the test environment chose.
export QT_QPA_PLATFORM=xcb

# Unplugged after 250 exchanges with the program: some acquisitions into the sweep below (the
# program talks to the spectrometers only to detect them and to acquire), however slowly the
# machine lets it start.
e2e_start_app --fault 2:unplug-after:250
rig_ui_set_sweep "$window" 53 200 -1 1 1 || abort "could not type the sweep"
rig_ui_press_start "$window" || abort "could not press start"

rig_ui_wait_for_log "$log" "光谱仪2411002连接已断开，测量已停止" 120 "$launcher_pid" ||
  abort "the run did not end naming spectrometer 2411002"
rig_ui_answer_box "警告" 30 || abort "the warning box was not answered"
# A device that is gone is not retried: its loss ends the run at once.
[ "$(grep -c "^重新开始本次采集，重试次数：" "$log")" = 0 ] || abort "the acquisition of a lost device was retried"
rig_ui_wait_for_log "$log" "导出当前角度已完成的采集" 5 "$launcher_pid" ||
  abort "the angle in progress was not exported"

kill -TERM "$launcher_pid"
wait "$launcher_pid"
status=$?
launcher_pid=
[ "$status" = 0 ] || abort "the program did not end cleanly on SIGTERM (status $status)"

db="$workdir/SQL/1208_02_duvadar.db"
reported=$(stored_lines)
[ "$reported" -ge 1 ] || abort "no spectrum was stored before the unplug"
[ "$(sqlite3 -batch -noheader "$db" "PRAGMA integrity_check")" = "ok" ] || abort "the database is damaged"
rows=$(sqlite3 -batch -noheader "$db" "SELECT COUNT(*) FROM spectrometer")
[ "$rows" = "$reported" ] || abort "$reported rows were reported stored, the database holds $rows"
[ "$(find "$workdir/csv" -name '*.csv' | wc -l)" -ge 1 ] || abort "no CSV file"
echo "unplugged after $reported stored rows: the run ended with the device's box, nothing lost"
