#!/usr/bin/env bash
# usage: tests/ci/test_script_options_test.sh SCRIPTS (CTest runs it)
# scripts/test.sh's usage against its check of the ctest arguments, on a copy of the scripts with
# stand-ins for the build and for ctest: every option the usage names reaches ctest as given
# (with a value, when the check asks for one), and what the usage does not name, a value option
# without its value, or a test name, is refused before anything is built.
set -euo pipefail
scripts="$(cd "$1" && pwd)"
tree="$(mktemp -d "${TMPDIR:-/tmp}/test-script.XXXXXX")"
trap 'rm -rf -- "$tree"' EXIT
mkdir -p "$tree/clone/scripts" "$tree/tools" "$tree/build"
cp "$scripts/test.sh" "$tree/clone/scripts/"
cp -r "$scripts/lib" "$tree/clone/scripts/"
printf '#!/bin/sh\n' >"$tree/clone/scripts/install-deps.sh"
# The stand-ins write what they were given: cmake its calls, ctest its arguments one a line.
printf '#!/bin/sh\necho "$*" >>"%s/cmake.calls"\n' "$tree" >"$tree/tools/cmake"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s/ctest.args"\n' "$tree" >"$tree/tools/ctest"
chmod +x "$tree/tools/cmake" "$tree/tools/ctest"

failures=0
failed() {
  echo "FAILED [$*]" >&2
  failures=$((failures + 1))
}
run() {
  rm -f -- "$tree/ctest.args" "$tree/cmake.calls"
  status=0
  PATH="$tree/tools:$PATH" QUARNELO_TEST_BUILD_DIR="$tree/build" QUARNELO_JOBS=1 \
    bash "$tree/clone/scripts/test.sh" "$@" >"$tree/out" 2>&1 || status=$?
}
# Whether ctest was given the arguments, after the ones test.sh always gives.
ctest_got() {
  [ "$status" -eq 0 ] && [ -e "$tree/ctest.args" ] &&
    [ "$(tail -n "$#" "$tree/ctest.args")" = "$(printf '%s\n' "$@")" ]
}

run --help
[ "$status" -eq 0 ] || failed "--help: status $status"
# Every option the usage names; a <placeholder> stands for a value.
mapfile -t listed < <(tr ' ,;/()' '\n' <"$tree/out" | sed -n 's/[.]$//; s/<[a-z]*>/1/; /^-/p' | sort -u)
[ "${#listed[@]}" -gt 20 ] || failed "the usage names ${#listed[@]} options: $(cat "$tree/out")"
for option in "${listed[@]}"; do
  run "$option"
  if ctest_got "$option"; then continue; fi
  if [ "$status" -eq 2 ] && grep -q "^test: $option needs a value" "$tree/out"; then
    run "$option" 1
    ctest_got "$option" 1 || failed "$option 1: status $status, ctest given $(cat "$tree/ctest.args" 2>/dev/null)"
  else
    failed "$option, named by the usage: status $status, $(head -n 1 "$tree/out")"
  fi
done

run -R a -E b -V -j2 --output-on-failure
ctest_got -R a -E b -V -j2 --output-on-failure || failed "several options: status $status"

while IFS='|' read -r arguments said; do
  read -r -a words <<<"$arguments"
  run "${words[@]}"
  [ "$status" -eq 2 ] || failed "$arguments: status $status, not 2"
  grep -qF -- "test: $said" "$tree/out" || failed "$arguments: said $(head -n 1 "$tree/out")"
  [ ! -e "$tree/cmake.calls" ] || failed "$arguments: built before refusing"
done <<'EOF'
--verbos|'--verbos' is not a ctest option
-R|-R needs a value
-R a --timeout|--timeout needs a value
--no-tests|'--no-tests' is not a ctest option
-V/--verbose|'-V/--verbose' is not a ctest option
ipc.frame_codec_test|'ipc.frame_codec_test' is not an option: ctest takes no test names
EOF

[ "$failures" -eq 0 ]
