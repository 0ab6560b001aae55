#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds, and runs every test.
# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer by default;
# TRIMWELD_SANITIZE=thread runs them under ThreadSanitizer instead, and
# TRIMWELD_SANITIZE=none without sanitizers. Extra arguments go to ctest
# (for example -R Log).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
sanitize=${TRIMWELD_SANITIZE:-address,undefined}
case "$sanitize" in
  none) sanitize=""; builddir="$top/build/test-plain" ;;
  thread) builddir="$top/build/test-tsan" ;;
  *) builddir="$top/build/test-asan" ;;
esac

prefix=$("$top/tools/setup.sh" | tail -n 1)

cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFFMPEG_ROOT="$prefix" -DTRIMWELD_SANITIZE="$sanitize" >/dev/null
cmake --build "$builddir"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tools/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tools/tsan.supp}
cd "$builddir"
ctest --output-on-failure -j"$(nproc)" "$@"
