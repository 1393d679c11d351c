#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test
# under CTest, then runs the control channel's concurrency tests again under ThreadSanitizer
# (scripts/test-tsan.sh). Installs missing build dependencies first. Arguments go to the first
# ctest run (for example -R '^ipc\.'); a run given any skips the ThreadSanitizer phase, and so
# does a failed first run, which says so and ends with ctest's status.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The ctest options passed on, the one list that both the usage and the check below read: a short
# and a long name of one option are joined by '/'. A value follows each of value_options as the
# next argument; joined_options carry theirs in the same argument.
flag_options=(-V/--verbose -VV/--extra-verbose -Q/--quiet -N/--show-only -U/--union -F
  --output-on-failure --stop-on-failure --progress --debug --rerun-failed --schedule-random
  --print-labels --no-label-summary --no-subproject-summary)
value_options=(-R/--tests-regex -E/--exclude-regex -L/--label-regex -LE/--label-exclude
  -I/--tests-information -j/--parallel -O/--output-log -C/--build-config -FA/--fixture-exclude-any
  -FS/--fixture-exclude-setup -FC/--fixture-exclude-cleanup --repeat --repeat-until-fail --timeout
  --stop-time --test-load --max-width --output-junit --resource-spec-file
  --test-output-size-passed --test-output-size-failed --test-output-truncation)
joined_options=("-j<jobs>" "--show-only=<format>" "--no-tests=error" "--no-tests=ignore")

listed() {
  local text
  text="$(printf '%s, ' "$@")"
  echo "${text%, }"
}
usage() {
  cat <<'USAGE'
usage: scripts/test.sh [ctest arguments...]
Builds build/asan (ASan + UBSan, every target) and runs every test under CTest, then the
concurrency tests under ThreadSanitizer (scripts/test-tsan.sh, build/tsan). Arguments go to the
first ctest run (for example -R '^ipc\.'); with any, the ThreadSanitizer phase is skipped.
USAGE
  {
    echo "ctest options passed on: $(listed "${flag_options[@]}" "${joined_options[@]}");"
    echo "and with a value as the next argument: $(listed "${value_options[@]}")."
  } | fmt -w 100
  cat <<'USAGE'
Environment: QUARNELO_JOBS (build and test jobs; default: the number of cores),
QUARNELO_TEST_BUILD_DIR (default build/asan), QUARNELO_WERROR (ON: warnings are errors),
QUARNELO_SKIP_TSAN=1 (no ThreadSanitizer phase).
USAGE
}

# ctest 3.25 ignores an argument it does not know, so a mistyped option would cost a whole build
# and then run every test as if it had not been given: each is checked here first.
refuse() {
  echo "test: $1" >&2
  usage >&2
  exit 2
}
# Whether $1 is one of the options in the rest of the arguments (each "short/long").
named_in() {
  local argument=$1 option name
  local -a names
  shift
  for option in "$@"; do
    IFS=/ read -r -a names <<<"$option"
    for name in "${names[@]}"; do
      [ "$name" != "$argument" ] || return 0
    done
  done
  return 1
}
check_ctest_arguments() {
  while [ "$#" -ne 0 ]; do
    if named_in "$1" "${flag_options[@]}"; then
      shift
    elif named_in "$1" "${value_options[@]}"; then
      [ "$#" -ge 2 ] || refuse "$1 needs a value"
      shift 2
    else
      case "$1" in
        -j[0-9]* | --show-only=* | --no-tests=error | --no-tests=ignore) shift ;;
        -*) refuse "'$1' is not a ctest option that scripts/test.sh passes on (mistyped?)" ;;
        *) refuse "'$1' is not an option: ctest takes no test names; choose tests with -R <regular expression>" ;;
      esac
    fi
  done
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
check_ctest_arguments "$@"

bash "$root/scripts/install-deps.sh"

build="${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}"
jobs="${QUARNELO_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNELO_SANITIZE=ON \
  -DQUARNELO_BUILD_TESTS=ON -DQUARNELO_WERROR="${QUARNELO_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "$jobs"

# shellcheck source=lib/test-temp.sh
source "$root/scripts/lib/test-temp.sh"
trap quarnelo_remove_test_tmpdir EXIT
# shellcheck source=lib/sanitizer-options.sh
source "$root/scripts/lib/sanitizer-options.sh"
quarnelo_export_sanitizer_options "$build"
status=0
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@") || status=$?

if [ "$#" -ne 0 ]; then
  echo "test: ctest arguments were given, so the ThreadSanitizer phase was skipped" \
    "(scripts/test-tsan.sh runs it)" >&2
elif [ "$status" -ne 0 ]; then
  echo "test: ctest failed (exit status $status), so the ThreadSanitizer phase was not run" \
    "(scripts/test-tsan.sh runs it alone)" >&2
elif [ "${QUARNELO_SKIP_TSAN:-0}" != 1 ]; then
  bash "$root/scripts/test-tsan.sh"
fi
exit "$status"
