#!/usr/bin/env bash
# A sweep on the stand-in rig whose plasma warms with the probe tube's angle, then oradel-report
# on the run it stored: one profile row per angle in sweep order, temperatures and densities
# that follow the plasma set for each angle, a report PDF with its pages, and the exit status 2
# with a message for what is not there.
# Usage: test_e2e_report.sh RIG_LAUNCHER APPLICATION RIG_UI_SH REPORT_TOOL
set -uo pipefail
# shellcheck source=e2e_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e_common.sh" report "$1" "$2" "$3"
report=$4
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# -1°: 9000 K, 5e16 cm^-3; 1°: 13000 K, 1.5e17 cm^-3; 0° lies halfway.
e2e_start_app --plasma-by-angle "-1:9000:5e16,1:13000:1.5e17"
rig_ui_set_sweep "$window" 53 3 -1 1 1 || abort "could not type the sweep"
rig_ui_press_start "$window" || abort "could not press start"
rig_ui_wait_for_log "$log" "单次转动测量完成，所有转动测量完成" 150 "$launcher_pid" || abort "the sweep did not finish"
rig_ui_answer_box "提示" 30 || abort "the final box was not answered"
kill -TERM "$launcher_pid"
wait "$launcher_pid"
launcher_pid=

db="$workdir/SQL/1208_02_duvadar.db"
out="$scratch/report"
"$report" --database "$db" --run 1 --out "$out" --lines "Al:396.15;Na:589.00" 2>"$scratch/report.err" ||
  abort "oradel-report failed: $(cat "$scratch/report.err")"
profile="$out/profile.csv"
header=$(head -n1 "$profile")
case "$header" in
  angle_deg,acquisitions,outliers,temperature_k,temperature_sd_k,electron_density_cm3,electron_density_sd_cm3,Al_396.15_intensity,Al_396.15_intensity_sd,Na_589.00_intensity,Na_589.00_intensity_sd,*_mass_fraction,*_mass_fraction_sd) ;;
  *) fail "header: $header" ;;
esac
[ "$(($(wc -l <"$profile") - 1))" = 3 ] || fail "expected three angles in $(cat "$profile")"
# Each angle within 5 % of the temperature and 15 % of the density set for it, three
# acquisitions, none of them an outlier.
while IFS=, read -r angle acquisitions outliers temperature _ density _; do
  case "$angle" in
    -1) want_t=9000 want_n=5e16 ;;
    0) want_t=11000 want_n=1e17 ;;
    1) want_t=13000 want_n=1.5e17 ;;
    *) fail "unexpected angle $angle"; continue ;;
  esac
  [ "$acquisitions/$outliers" = "3/0" ] || fail "angle $angle: $acquisitions acquisitions, $outliers outliers"
  awk -v t="$temperature" -v wt="$want_t" -v n="$density" -v wn="$want_n" \
    'BEGIN { exit !(t != "" && (t - wt) / wt < 0.05 && (wt - t) / wt < 0.05 && (n - wn) / wn < 0.15 && (wn - n) / wn < 0.15) }' ||
    fail "angle $angle: $temperature K, $density cm^-3 against $want_t K, $want_n cm^-3"
done < <(tail -n +2 "$profile")
[ "$(cut -d, -f1 "$profile" | tail -n +2 | tr '\n' ' ')" = "-1 0 1 " ] || fail "angles not in sweep order"

# The report: a PDF that opens, with the run and its table, the profiles and the map on
# three pages.
pdf="$out/report.pdf"
[ "$(head -c 5 "$pdf")" = "%PDF-" ] || fail "report.pdf is no PDF"
pages=$(pdfinfo "$pdf" 2>/dev/null | sed -n 's/^Pages: *//p')
[ "$pages" = 3 ] || fail "report.pdf has \"$pages\" pages, not 3"
text=$(pdftotext -layout "$pdf" - 2>/dev/null)
for expected in "运行报告：运行 1" "积分时长：53 µs" "采集次数：3" "样品名称：（无）" "（已校准）" "电子温度" "波长 × 角度"; do
  grep -qF -- "$expected" <<<"$text" || fail "report.pdf lacks \"$expected\""
done

# What is not there: exit 2 and a message that names it.
check_refused() { # what the message must contain, arguments...
  local expected=$1; shift
  "$report" "$@" >"$scratch/out" 2>"$scratch/err"
  local status=$?
  [ "$status" = 2 ] || fail "$* exited $status"
  grep -qF -- "$expected" "$scratch/err" || fail "$*: message \"$(cat "$scratch/err")\" lacks \"$expected\""
}
check_refused "no such database file" --database "$scratch/none.db" --run 1 --out "$out"
check_refused "no run 9" --database "$db" --run 9 --out "$out"
check_refused "Ca_1000 lies outside" --database "$db" --run 1 --out "$out" --lines "Ca:1000"
check_refused "is not ELEMENT:NM" --database "$db" --run 1 --out "$out" --lines "396.15"
check_refused "--run is missing" --database "$db" --out "$out"

[ "$failures" -eq 0 ] || { cat "$profile" >&2; exit 1; }
echo "oradel-report: profile of a three-angle sweep follows the plasma set per angle"
