#!/usr/bin/env bash
# The audio path on a loaded machine, left out of the default test run because it keeps every core
# busy for 20 s: builds the device tests with the sanitizers (as scripts/test.sh does) and runs
# their load test, in which four busy loops per core run beside a mix thread with real device
# tracks on a private PulseAudio daemon; it fails when the mix skips a block. It needs real-time
# scheduling for the audio threads (root, CAP_SYS_NICE or an RLIMIT_RTPRIO above 0) and skips
# itself without it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QUARNELO_TEST_BUILD_DIR:-$root/build/asan}"
jobs="${QUARNELO_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUARNELO_SANITIZE=ON \
  -DQUARNELO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs" --target audio_audio_devices_test

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
lsan_suppressions="$build/lsan.supp"
printf 'leak:libfontconfig.so\n' > "$lsan_suppressions"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$lsan_suppressions}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$build/tests/audio/audio_audio_devices_test" --gtest_also_run_disabled_tests \
  --gtest_filter='*UnderFullLoadTheMixSkipsNoBlock' "$@"
