#!/usr/bin/env bash
# Sets everything up on a fresh Debian 12 machine, builds the program and
# starts it on the X display. Safe to run again: a warm machine only starts
# the program.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builddir="$top/build/release"

# The program draws video into native X11 windows (a Wayland desktop serves
# it through XWayland, which sets DISPLAY).
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: no X display (DISPLAY is not set): start Trimweld from a desktop session," >&2
  echo "run.sh: through ssh -X, or with Xvfb (DISPLAY=:N tools/run.sh)." >&2
  exit 2
fi

prefix=$("$top/tools/setup.sh" | tail -n 1)

cmake -S "$top" -B "$builddir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFFMPEG_ROOT="$prefix" -DTRIMWELD_SANITIZE= -DBUILD_TESTING=OFF >/dev/null
cmake --build "$builddir" --target Trimweld

exec "$builddir/bin/Trimweld"
