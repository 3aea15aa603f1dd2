#!/usr/bin/env bash
# OradelLIBS as a separate process on the stand-in rig and a virtual display, operated through
# its window: a sweep over three angles with two acquisitions each, then the database rows,
# the CSV files, the drive's moves and the screenshot are checked.
# Usage: test_e2e_process_sweep.sh RIG_LAUNCHER APPLICATION RIG_UI_SH
set -uo pipefail
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" sweep "$@"
log_tail=60
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check_eq() { # what, expected, actual
  [ "$2" = "$3" ] || fail "$1: expected \"$2\", got \"$3\""
}

e2e_start_app
rig_ui_screenshot "$window" "$scratch/before.png" || abort "no screenshot"

rig_ui_set_sweep "$window" 53 2 -1 1 1 || abort "could not type the sweep"
rig_ui_press_start "$window" || abort "could not press start"
rig_ui_wait_for_log "$log" "单次转动测量完成，所有转动测量完成" 150 "$launcher_pid" || abort "the sweep did not finish"
rig_ui_answer_box "提示" 30 || abort "the final box was not answered"
rig_ui_screenshot "$window" "$scratch/after.png" || abort "no screenshot"
rig_ui_window_shown "警告" && fail "a warning box is open"

kill -TERM "$launcher_pid"
wait "$launcher_pid"
status=$?
launcher_pid=
check_eq "exit status (the program ends cleanly on the forwarded SIGTERM)" 0 "$status"

# Start-up as the run log tells it.
grep -qxF "检测到设备： 3" "$log" || fail "three spectrometers were not detected"
grep -qxF "打开探测镜筒串口成功" "$log" || fail "the drive's port did not open"
# The drive was sent to the three angles' positions (-1° → 140, 0° → 150, 1° → 160).
grep -q "^oradel-rig: drive: .* moves to 140 150 160\$" "$log" || fail "the drive did not move to 140, 150, 160"

# Database: one run, two acquisitions at each of the three angles, each a stitched spectrum.
db="$workdir/SQL/1208_02_duvadar.db"
[ -f "$db" ] || abort "no database $db"
sql() { sqlite3 -batch -noheader "$db" "$1"; }
check_eq "measure rows" "1|2|0|53|1|0" \
  "$(sql 'SELECT measure_id, collections_count, delay_time, integration_time, rotation_angle, current_angle FROM measure')"
check_eq "acquisition numbers" "1 2 1 2 1 2" \
  "$(sql 'SELECT measure_index FROM spectrometer WHERE measure_id = 1 ORDER BY spectrometer_id' | tr '\n' ' ' | sed 's/ $//')"
check_eq "spectrum ids" "1 2 3 4 5 6" \
  "$(sql 'SELECT spectrometer_id FROM spectrometer ORDER BY spectrometer_id' | tr '\n' ' ' | sed 's/ $//')"
# Both arrays hold 8-byte doubles, the same number of them, more than one device's 2048 pixels.
check_eq "well-formed spectra" 6 \
  "$(sql 'SELECT COUNT(*) FROM spectrometer WHERE length(wavelength) = length(intensity)
            AND length(wavelength) % 8 = 0 AND length(wavelength) > 2048 * 8')"
# Each angle's CSV file takes its wavelengths from that angle's first acquisition.
mapfile -t first_points < <(sql 'SELECT length(wavelength) / 8 FROM spectrometer WHERE measure_index = 1 ORDER BY spectrometer_id')

# CSV: one file per angle, with a byte order mark, the header for two acquisitions, and one
# line per wavelength.
csv_files=("$workdir"/csv/*.csv)
check_eq "CSV files" 3 "${#csv_files[@]}"
angle=0
for file in "${csv_files[@]}"; do
  [ -f "$file" ] || { fail "no CSV file"; break; }
  points=${first_points[$angle]:-none}
  angle=$((angle + 1))
  check_eq "byte order mark of $file" "efbbbf" "$(head -c 3 "$file" | od -An -tx1 | tr -d ' \n')"
  check_eq "header of $file" \
    "collections,delayTime,integrationTime,steppingAngle,currentAngle,wavelength,intensity_1,intensity_2," \
    "$(head -n1 "$file" | tail -c +4 | tr -d '\r')"
  check_eq "data lines of $file" "$points" "$(($(wc -l <"$file") - 1))"
  # Each file names its own angle: -1, 0 and 1.
  check_eq "lines that do not start with the run's values and the angle $((angle - 2)) in $file" 0 \
    "$(tail -n +2 "$file" | grep -cv '^2,0,53,1,'"$((angle - 2))"',[0-9.e+-]*,[0-9.e+-]*,[0-9.e+-]*'$'\r''\?$')"
done

# The screenshot: before the sweep the plot area holds the empty frame (axes, no curve); after
# it the red curve.
red_pixels() {
  convert "$1" -crop "$RIG_UI_PLOT_GEOMETRY" +repage -fuzz 20% -fill black +opaque "#ff0000" \
    -fill white -opaque "#ff0000" -colorspace gray -format '%[fx:round(mean*w*h)]' info:
}
before=$(rig_ui_plot_colours "$scratch/before.png")
after=$(rig_ui_plot_colours "$scratch/after.png")
[ "$(red_pixels "$scratch/before.png")" -eq 0 ] || fail "the plot area showed a curve before the sweep"
[ "$(red_pixels "$scratch/after.png")" -ge 200 ] || fail "the plot area shows no curve after the sweep"
[ "$after" -ge 20 ] || fail "the plot area shows no spectrum after the sweep ($after colours)"

if [ "$failures" -gt 0 ]; then
  echo "---- run log (last 40 lines) ----" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
echo "sweep checked: 6 spectra, 3 CSV files of ${first_points[*]} points, plot colours $before -> $after"
