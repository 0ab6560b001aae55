#!/usr/bin/env bash
# The staged FFmpeg libraries are all there and find each other beside
# themselves.
set -euo pipefail
dir=$1
status=0
for lib in libavutil.so.59 libswscale.so.8 libswresample.so.5 libavcodec.so.61 \
           libavformat.so.61 libavfilter.so.10 libavdevice.so.61; do
  if [ ! -f "$dir/$lib" ]; then
    echo "missing $dir/$lib"; status=1; continue
  fi
  if ! readelf -d "$dir/$lib" | grep -E '\((RUNPATH|RPATH)\)' | grep -qF '[$ORIGIN]'; then
    echo "$lib does not carry RPATH \$ORIGIN"; status=1
  fi
done
exit $status
