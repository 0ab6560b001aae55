#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs them. The first argument
# is the build folder (default build/bench); the rest go to the benchmark
# (for example --benchmark_repetitions=30).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builddir=${1:-$top/build/bench}
shift || true
prefix=$("$top/tools/setup.sh" | tail -n 1)
cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFFMPEG_ROOT="$prefix" -DTRIMWELD_SANITIZE= >/dev/null
cmake --build "$builddir" --target decoder_bench
"$builddir/bin/decoder_bench" "$@"
