#!/usr/bin/env bash
# Builds the benchmarks without sanitizers and runs each of them. An optional first
# argument that is not a flag is the build folder (default build/bench);
# every flag goes to the benchmark (for example --benchmark_filter=Seek or
# --benchmark_repetitions=30).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builddir=$top/build/bench
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  builddir=$1
  shift
fi
prefix=$("$top/tools/setup.sh" | tail -n 1)
cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFFMPEG_ROOT="$prefix" -DTRIMWELD_SANITIZE= >/dev/null
cmake --build "$builddir" --target benchmarks
# With a filter, a benchmark program none of whose cases match is left out.
filter=
for a in "$@"; do
  case "$a" in --benchmark_filter=*) filter=$a ;; esac
done
for bench in "$builddir"/bin/*_bench; do
  if [ -n "$filter" ] && ! "$bench" --benchmark_list_tests "$filter" 2>/dev/null | grep -q .; then
    continue
  fi
  "$bench" "$@"
done
