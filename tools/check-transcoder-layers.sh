#!/usr/bin/env bash
# Checks the transcoder's layering (Src/transcoder/README.md): every unit
# belongs to a layer, nothing includes a header of a layer above its own, and
# neither the headers nor the units below the top layer (a unit is X.h with
# X.cpp) include each other in a circle. Exits 1 with one line per fault.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/Src/transcoder}

# The layer of each unit (a unit is X.h with X.cpp), from the bottom up.
layer_of() {
  case "$1" in
  # Shared routines, the scheduler, the records, the link back to the task and
  # the task's state.
  TranscoderAssert | PThreads | ObjPool | ThreadQueue | SyncQueue | FFmpegHeader | PacketBufferPool | \
    CircularBuffer | WavePlayer | HWDevices | AutoStreams | Scheduler | \
    InputRecords | OutputRecords | FilterGraphRecords | DecoderRecord | EncoderRecord | TaskLink | TaskState)
    echo 0 ;;
  # The stages.
  Demuxer | DecoderStage | FilterThread | EncoderStage | Muxer) echo 1 ;;
  # The set-up.
  FileOptions | TaskOptions | TranscoderOptions | InputFile | OutputFile | OutputStream | OutputMetadata | \
    FilterGraph)
    echo 2 ;;
  # The task, its hooks, preview and progress, and the encoder component.
  FFmpegTask | FrameHooks | Preview | Progress | FFEncode) echo 3 ;;
  *) echo "" ;;
  esac
}
layer_name=("shared routines and records" "stage" "set-up" "task")
top_layer=$((${#layer_name[@]} - 1))

faults=0
fault() {
  echo "check-transcoder-layers: $*"
  faults=$((faults + 1))
}

header_edges=$(mktemp)
unit_edges=$(mktemp)
trap 'rm -f "$header_edges" "$unit_edges"' EXIT

shopt -s nullglob
files=("$dir"/*.h "$dir"/*.cpp)
[ ${#files[@]} -gt 0 ] || { echo "check-transcoder-layers: no sources in $dir"; exit 1; }

for path in "${files[@]}"; do
  file=${path##*/}
  unit=${file%.*}
  from=$(layer_of "$unit")
  if [ -z "$from" ]; then
    fault "$file: the unit $unit has no layer (add it to tools/check-transcoder-layers.sh and the README)"
    continue
  fi
  # Quoted includes of headers of this folder.
  while IFS= read -r inc; do
    [ -f "$dir/$inc" ] || continue
    target=${inc%.h}
    [ "$target" = "$unit" ] && continue
    to=$(layer_of "$target")
    [ -n "$to" ] || continue # reported for the unit itself
    if [ "$to" -gt "$from" ]; then
      fault "$file includes $inc: upward from the ${layer_name[$from]} layer to the ${layer_name[$to]} layer"
    fi
    case "$file" in *.h) echo "$file $inc" >>"$header_edges" ;; esac
    if [ "$from" -lt "$top_layer" ] && [ "$to" -lt "$top_layer" ]; then
      echo "$unit $target" >>"$unit_edges"
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$path")
done

# tsort names the members of every circle it finds on standard error.
check_acyclic() {
  local what=$1 edges=$2 out
  if ! out=$(tsort "$edges" 2>&1 >/dev/null) || [ -n "$out" ]; then
    fault "a circle among the $what: $(echo "$out" | grep -v 'input contains a loop' | sed 's/^tsort: //' | tr '\n' ' ')"
  fi
}
check_acyclic "headers" "$header_edges"
check_acyclic "units below the task" "$unit_edges"

if [ "$faults" -gt 0 ]; then
  echo "check-transcoder-layers: $faults fault(s)"
  exit 1
fi
echo "check-transcoder-layers: the layering holds"
