#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# under CTest, then runs the control channel's concurrency tests again under ThreadSanitizer
# (scripts/test-tsan.sh). Installs missing build dependencies first. Arguments go to the first
# ctest run (for example -R '^ipc\.').
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}"
jobs="$(nproc)"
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

if [ "$#" -eq 0 ] && [ "${QUARNELO_SKIP_TSAN:-0}" != 1 ]; then
  bash "$root/scripts/test-tsan.sh"
fi
