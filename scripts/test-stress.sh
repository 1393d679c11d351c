#!/usr/bin/env bash
# Looks for tests that fail only sometimes. Builds the suite with the sanitizers and in Release,
# then runs each build's suite repeatedly with twice as many tests at once as there are cores
# (ctest --repeat until-fail:N), first on the machine as it is and then with every core kept
# busy by a CPU burner. Every phase runs to its end whatever failed before it; at the end every
# failure is printed with its test and phase, and the script exits 1 when there was any.
# Not run by CI: a full pass takes hours.
#
# Usage: scripts/test-stress.sh [ctest arguments...]   (for example -R '^output\.')
# Environment (defaults in brackets):
#   QUARNELO_STRESS_BUILDS   which builds, in order: any of asan release [asan release]
#   QUARNELO_STRESS_LOADS    which machine states: any of idle loaded [idle loaded]
#   QUARNELO_STRESS_JOBS     tests at once [2 x nproc]
#   QUARNELO_STRESS_BURNERS  busy processes of the loaded phase [nproc]
#   QUARNELO_STRESS_REPEAT_ASAN, QUARNELO_STRESS_REPEAT_RELEASE  N of until-fail [20, 50]
#   QUARNELO_BUILD_JOBS      build parallelism [QUARNELO_JOBS, else nproc]
#   QUARNELO_WERROR          warnings as errors [ON]
#   QUARNELO_TEST_BUILD_DIR  the sanitizer build [build/asan]
#   QUARNELO_RELEASE_BUILD_DIR  the Release build of the tests [build/release]
# On a shared machine run it as `nice -n 15 scripts/test-stress.sh` (the burners inherit it).
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cores="$(nproc)"
builds="${QUARNELO_STRESS_BUILDS:-asan release}"
loads="${QUARNELO_STRESS_LOADS:-idle loaded}"
jobs="${QUARNELO_STRESS_JOBS:-$((2 * cores))}"
burners="${QUARNELO_STRESS_BURNERS:-$cores}"
build_jobs="${QUARNELO_BUILD_JOBS:-${QUARNELO_JOBS:-$cores}}"
logs="$(mktemp -d "${TMPDIR:-/tmp}/quarnelo-stress.XXXXXX")"

burner_pids=()
stop_burners() {
  local pid
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null; done
  burner_pids=()
}
# After the logs' folder is made: the tests' own temporary folder goes when the script ends.
# shellcheck source=lib/test-temp.sh
source "$root/scripts/lib/test-temp.sh"
trap 'stop_burners; quarnelo_remove_test_tmpdir' EXIT
start_burners() {
  local i
  for ((i = 0; i < burners; i++)); do
    bash -c 'while :; do :; done' &
    burner_pids+=("$!")
  done
}

build_dir() {
  case "$1" in
    asan) echo "${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}" ;;
    release) echo "${QUARNELO_RELEASE_BUILD_DIR:-$root/build/release}" ;;
  esac
}
configure_and_build() {
  local flags
  case "$1" in
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUARNELO_SANITIZE=ON) ;;
    release) flags=(-DCMAKE_BUILD_TYPE=Release -DQUARNELO_SANITIZE=OFF) ;;
    *) echo "unknown build '$1' (asan or release)" >&2; return 1 ;;
  esac
  # Warnings are errors here as in CI: CI builds no Release tree, and GCC warns in Release of
  # what it only sees once code is inlined.
  cmake -S "$root" -B "$(build_dir "$1")" -G Ninja "${flags[@]}" -DQUARNELO_TSAN=OFF \
    -DQUARNELO_BUILD_TESTS=ON -DQUARNELO_WERROR="${QUARNELO_WERROR:-ON}" >/dev/null &&
    cmake --build "$(build_dir "$1")" -j "$build_jobs"
}

bash "$root/scripts/install-deps.sh" || exit 1
for build in $builds; do configure_and_build "$build" || exit 1; done

# The same environment as scripts/test.sh.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Keeps the failing tests' blocks of ctest's output: a block starts at a result line
# ("12/345 Test #67: area.name_test ....***Failed") and runs to the next result line.
failure_blocks() {
  awk '/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { keep = ($0 !~ / Passed +[0-9.]+ sec$/) } keep' "$1"
}

summary="$logs/summary"
: >"$summary"
for build in $builds; do
  dir="$(build_dir "$build")"
  if [ "$build" = asan ]; then
    repeat="${QUARNELO_STRESS_REPEAT_ASAN:-20}"
    suppressions="$dir/lsan.supp"
    # fontconfig keeps its caches for the life of the process; LeakSanitizer would count them.
    printf 'leak:libfontconfig.so\n' >"$suppressions"
    export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$suppressions}"
  else
    repeat="${QUARNELO_STRESS_REPEAT_RELEASE:-50}"
  fi
  for load in $loads; do
    phase="$build-$load"
    log="$logs/$phase.log"
    echo "== $phase: ctest -j $jobs --repeat until-fail:$repeat $*"
    [ "$load" = loaded ] && start_burners
    (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" \
      --repeat "until-fail:$repeat" "$@") >"$log" 2>&1
    status=$?
    stop_burners
    tail -n 3 "$log"
    failed="$dir/Testing/Temporary/LastTestsFailed.log"
    if [ "$status" -ne 0 ]; then
      if [ -s "$failed" ]; then
        sed "s/^[0-9]*:/$phase /" "$failed" >>"$summary"
      else
        echo "$phase ctest exited $status without a failed test (see $log)" >>"$summary"
      fi
      failure_blocks "$log" >"$logs/$phase.failures"
    fi
  done
done

if [ -s "$summary" ]; then
  for blocks in "$logs"/*.failures; do
    [ -s "$blocks" ] || continue
    echo "== failures of $(basename "$blocks" .failures)"
    cat "$blocks"
  done
  echo "== every test that failed (phase, test); full logs in $logs"
  cat "$summary"
  exit 1
fi
echo "== no failures; logs in $logs"
