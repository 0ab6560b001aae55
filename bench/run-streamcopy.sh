#!/usr/bin/env bash
# Builds the stream-copy benchmark without sanitizers and runs it. An optional
# first argument that is not a flag is the build folder (default build/bench);
# every flag goes to the benchmark. Its source files stay in the build
# folder's bench-data, so only the first run writes them.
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
cmake --build "$builddir" --target streamcopy_bench
"$builddir/bin/streamcopy_bench" "$@"
