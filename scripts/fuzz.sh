#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz/, writes their seed corpora and runs
# every target for a while, one after the other:
#   scripts/fuzz.sh [seconds-per-target]        (default 60)
# Each target's corpus grows in build-fuzz/fuzz-corpus/<target>/ from run to run. An input
# that crashes, breaks a property, leaks or hangs is kept in build-fuzz/fuzz-findings/<target>/
# and makes the script fail; replay it with build-fuzz/fuzz/<target> <file>.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=60
case "${1:-}" in
  -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
  '') ;;
  *[!0-9]*) echo "usage: $0 [seconds-per-target]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

build=$root/build-fuzz
export TMPDIR=/tmp
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORADEL_BUILD_FUZZ=ON -DORADEL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target oradel_fuzzers

seeds=$build/fuzz-seeds
rm -rf "$seeds"
"$build/fuzz/oradel-fuzz-seeds" "$seeds"

status=0
while read -r target max_len; do
  [ -n "$target" ] || continue
  corpus=$build/fuzz-corpus/$target
  findings=$build/fuzz-findings/$target
  log=$build/fuzz-logs/$target.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  # A run longer than 20 s for one input counts as a hang.
  if "$build/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
       -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$findings/" \
       "$corpus" "$seeds/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "$target: ${runs:-?} executions in ${seconds} s (${rate:-?}/s), corpus $(ls "$corpus" | wc -l) inputs"
  else
    status=1
    echo "$target: FINDING (log: $log, inputs in $findings)" >&2
    grep -E 'ERROR|runtime error|property failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done <"$build/fuzz/fuzzers.txt"
exit $status
