#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest:
#   1. the normal build (RelWithDebInfo), all tests;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build, all tests;
#   3. ThreadSanitizer build of the threaded parts, tests labelled "threads";
#   4. the Windows configuration: mingw-w64 cross build, its tests under wine;
#   5. a short run of every fuzz target (scripts/fuzz.sh), failing on any finding.
# Options: --quick runs only the normal build.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

bash "$root/scripts/install-deps.sh"

jobs=$(nproc)
# umockdev keeps its sockets under TMPDIR; their paths must stay short.
export TMPDIR=/tmp
export QT_QPA_PLATFORM=offscreen
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The umockdev preload comes before the ASan runtime in the library list.
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=0
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# PostgreSQL was installed above: the server tests run (each on a throw-away cluster of its
# own) instead of skipping.
export ORADEL_REQUIRE_POSTGRESQL=1

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
}

# The end-to-end tests run without LANG, LC_ALL and LANGUAGE whatever this shell has
# (tests/e2e/CMakeLists.txt), as on a fresh system with no locale configured.
status=0
echo "== normal build =="
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORADEL_WERROR=ON
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" || status=1

if [ "$quick" -eq 0 ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer =="
  configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DORADEL_WERROR=ON -DORADEL_SANITIZE=address -DORADEL_BUILD_BENCH=OFF
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" || status=1

  echo "== ThreadSanitizer =="
  configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DORADEL_WERROR=ON -DORADEL_SANITIZE=thread -DORADEL_BUILD_BENCH=OFF
  if ctest --test-dir "$root/build-tsan" -N -L threads | grep -q 'Total Tests: [1-9]'; then
    ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L threads || status=1
  fi

  echo "== Windows (mingw-w64, tests under wine) =="
  bash "$root/scripts/install-deps.sh" --windows
  cmake -S "$root/windows" -B "$root/build-windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-wine.cmake" >/dev/null
  cmake --build "$root/build-windows" -j "$jobs"
  ctest --test-dir "$root/build-windows" --output-on-failure -j "$jobs" || status=1

  echo "== Fuzzing (about a minute) =="
  bash "$root/scripts/fuzz.sh" 5 || status=1
fi
exit $status
