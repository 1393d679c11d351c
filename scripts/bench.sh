#!/usr/bin/env bash
# Builds a release tree with the benchmarks (no sanitizers, no tests) and runs every benchmark
# program in turn. Arguments go to each Google Benchmark program (for example
# --benchmark_filter=Encode); the control channel comparison takes none.
#
# Environment: QUARNELO_BENCH_BUILD_DIR (default build/bench), QUARNELO_JOBS (build jobs; default:
# the number of cores). Numbers are only comparable
# within one run on one machine: run it on an idle machine, and compare ratios, not times.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

build="${QUARNELO_BENCH_BUILD_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARNELO_SANITIZE=OFF \
  -DQUARNELO_TSAN=OFF -DQUARNELO_BUILD_TESTS=OFF -DQUARNELO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${QUARNELO_JOBS:-$(nproc)}"

for program in "$build"/bench/*_bench; do
  echo "== $(basename "$program")"
  "$program" "$@"
done
echo "== channel_echo_compare"
"$build/bench/channel_echo_compare"
