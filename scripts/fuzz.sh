#!/usr/bin/env bash
# Runs one libFuzzer target for a number of seconds:
#   scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
#   scripts/fuzz.sh --list
# Builds build/fuzz with clang (-DQUARNELO_FUZZ=ON: every library with coverage, AddressSanitizer
# and UndefinedBehaviorSanitizer), then fuzzes fuzz_<TARGET> starting from its seeds in
# fuzz/corpus/<TARGET>/. New inputs go to build/fuzz/corpus/<TARGET>/ (the seed folder is never
# written); a crashing input is saved in build/fuzz/artifacts/<TARGET>/ and the script fails. To
# keep an input that found a fault as a regression seed, copy it into fuzz/corpus/<TARGET>/: the
# CTest program fuzz.corpus_replay runs every seed of every target in the normal sanitizer build.
# QUARNELO_JOBS sets the build's parallelism (default: the number of cores); the fuzzer's own
# -jobs and -workers are libFuzzer options.
#
# Adding a target for a new parser of outside input (two lines and a folder):
#   1. fuzz/<name>_fuzz.cc defining
#        extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#      (return 0; call quarnelo::fuzz::Fail() from fuzz/fuzz_support.h when a property breaks);
#   2. the line "quarnelo_fuzz_target(<name> <libraries it needs>)" in fuzz/CMakeLists.txt;
#   3. a few seed files in fuzz/corpus/<name>/ (small valid and invalid inputs).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUARNELO_FUZZ_BUILD_DIR:-$root/build/fuzz}"

targets() {
  sed -n 's/^quarnelo_fuzz_target(\([a-z0-9_]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"
}

if [ "${1:-}" = "--list" ]; then
  targets
  exit 0
fi
if [ "$#" -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...] | --list" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
if ! targets | grep -qx "$target"; then
  echo "fuzz.sh: unknown target '$target' (scripts/fuzz.sh --list)" >&2
  exit 2
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed (scripts/install-deps.sh installs clang)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUARNELO_FUZZ=ON \
  -DQUARNELO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "fuzz_$target" -j "${QUARNELO_JOBS:-$(nproc)}"

corpus="$build/corpus/$target"
artifacts="$build/artifacts/$target"
# Inputs that crash may hold whatever the fuzzer made of the seeds: kept private like every
# folder the project's scripts make.
(umask 077 && mkdir -p "$corpus" "$artifacts")
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
program="$build/bin/fuzz_$target"
[ -x "$program" ] || program="$build/fuzz/fuzz_$target"
# Inputs up to the largest message the engine takes (a remote message is at most 1 MiB): the
# seeds nested tens of thousands of levels deep are 60 to 100 KB, far beyond libFuzzer's default
# of 4,096 bytes. A -max_len given on the command line comes later and wins.
"$program" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -max_len=1048576 \
  "$@" "$corpus" "$root/fuzz/corpus/$target"
