#!/usr/bin/env bash
# Fails when an engine library or test binary names a media library among its
# NEEDED entries.
set -euo pipefail
list=$1
status=0
count=0
while IFS= read -r bin; do
  [ -n "$bin" ] || continue
  [ -f "$bin" ] || { echo "missing binary: $bin"; status=1; continue; }
  count=$((count + 1))
  bad=$(readelf -d "$bin" | awk '/NEEDED/ {print $NF}' | tr -d '[]' |
        grep -E '^(libav|libsw|libpostproc|libSDL2|libSoundTouch)' || true)
  if [ -n "$bad" ]; then
    echo "$bin links media libraries: $bad"
    status=1
  fi
done < "$list"
[ "$count" -gt 0 ] || { echo "no binaries listed in $list"; exit 1; }
echo "checked $count binaries"
exit $status
