#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# under CTest, then runs the control channel's concurrency tests again under ThreadSanitizer
# (scripts/test-tsan.sh). Installs missing build dependencies first. Arguments go to the first
# ctest run (for example -R '^ipc\.'); a run given any skips the ThreadSanitizer phase.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage() {
  cat <<'USAGE'
usage: scripts/test.sh [ctest arguments...]
Builds build/asan (ASan + UBSan, every target) and runs every test under CTest, then the
concurrency tests under ThreadSanitizer (scripts/test-tsan.sh, build/tsan). Arguments go to the
first ctest run (for example -R '^ipc\.'); with any, the ThreadSanitizer phase is skipped.
Environment: QUARNELO_JOBS (build and test jobs; default: the number of cores),
QUARNELO_TEST_BUILD_DIR (default build/asan), QUARNELO_WERROR (ON: warnings are errors),
QUARNELO_SKIP_TSAN=1 (no ThreadSanitizer phase).
USAGE
}
# Answered before anything is installed or built.
for argument in "$@"; do
  case "$argument" in
    -h | --help)
      usage
      exit 0
      ;;
  esac
done

bash "$root/scripts/install-deps.sh"

build="${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}"
jobs="${QUARNELO_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNELO_SANITIZE=ON \
  -DQUARNELO_BUILD_TESTS=ON -DQUARNELO_WERROR="${QUARNELO_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"

# shellcheck source=lib/test-temp.sh
source "$root/scripts/lib/test-temp.sh"
trap quarnelo_remove_test_tmpdir EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
# fontconfig keeps its caches for the life of the process; LeakSanitizer would count them.
lsan_suppressions="$build/lsan.supp"
printf 'leak:libfontconfig.so\n' > "$lsan_suppressions"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$lsan_suppressions}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@")

if [ "$#" -ne 0 ]; then
  echo "test: ctest arguments were given, so the ThreadSanitizer phase was skipped" \
    "(scripts/test-tsan.sh runs it)" >&2
elif [ "${QUARNELO_SKIP_TSAN:-0}" != 1 ]; then
  bash "$root/scripts/test-tsan.sh"
fi
