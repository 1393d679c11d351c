#!/usr/bin/env bash
# usage: scripts/lib/run-built-suite.sh BUILD [ctest arguments...]
# Runs the tests of an already built sanitized tree (scripts/test.sh builds one) under CTest, with
# scripts/test.sh's test environment, as whoever runs it; it writes nothing into BUILD. CTest keeps
# its records in a Testing folder beside the test list it reads, so it reads BUILD's list through
# a list of its own in a temporary folder: the tests still run in BUILD's folders, with BUILD's
# settings. The CI's unprivileged phase (scripts/lib/unprivileged-suite.sh) runs it as an account
# that cannot write a build tree made by root.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ "$#" -lt 1 ] || [ ! -f "$1/CTestTestfile.cmake" ]; then
  echo "run-built-suite: ${1:-(no folder)} holds no built test tree; usage:" \
    "scripts/lib/run-built-suite.sh BUILD [ctest arguments...]" >&2
  exit 2
fi
build="$(cd "$1" && pwd)"
shift
jobs="${QUARNELO_JOBS:-$(nproc)}"

records="$(mktemp -d "${TMPDIR:-/tmp}/quarnelo-ctest.XXXXXX")"
# shellcheck source=test-temp.sh
source "$root/scripts/lib/test-temp.sh"
trap 'quarnelo_remove_test_tmpdir; rm -rf "$records"' EXIT
# A bracket argument takes the path as it is, whatever quotes or dollars it holds.
printf 'subdirs([==[%s]==])\n' "$build" > "$records/CTestTestfile.cmake"
# shellcheck source=sanitizer-options.sh
source "$root/scripts/lib/sanitizer-options.sh"
quarnelo_export_sanitizer_options "$records"
cd "$records"
ctest --output-on-failure --no-tests=error -j "$jobs" "$@"
