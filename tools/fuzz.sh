#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz, and runs each target in turn.
# Each target keeps its corpus in build/fuzz/<target>/corpus (seeded on the
# first run) and any crash, leak or hang input in build/fuzz/<target>/crashes.
#
#   tools/fuzz.sh [--smoke | --fast] [--seconds S | --runs N] [--jobs J] [TARGET...]
#
#   --seconds S  run each target for S seconds (default 60)
#   --runs N     run each target for N executions in all instead (shared
#                between its jobs)
#   --jobs J     J fuzzing processes per target sharing its corpus (default 1)
#   --smoke      a short run of every target from a few fresh seeds (CI): a
#                target that no longer builds, or crashes at once, fails
#   --fast       long runs at many times the speed: the targets built with
#                UndefinedBehaviorSanitizer only, over the C allocator
#                (build/fuzz-fast), catch crashes, undefined behaviour and
#                hangs; the corpus they grow is then replayed once by the
#                AddressSanitizer build, which checks memory and leaks
#
# Prints per target: executions, seconds, coverage (libFuzzer's cov:) and
# crashes; exits non-zero when a target failed to build, run, or crashed.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
builddir="$top/build/fuzz"

# Targets, in the order they run.
TARGETS=(
  argv     # BuildArgv on any bytes; QuoteArg round trip
  options  # SplitCommandLine + ParseOptGroup, the decoder's ParseOptions
  probe    # the decoder's LoadFile and information getters on any file
  decode   # the decoder's pictures, seeks, steps and sound on any file
  addtask  # AddTask + StartTask on any argument string over a small fixture
  copytask # stream copy and fast cut of any file
  ini      # the settings INI reader and writer on any file
  language # language files and Lug.idx applied to a window (offscreen Qt)
  update   # the update service's reply, version comparison
  drop     # a drop's address list
  concat   # concat lists read back and written
  times    # typed times clamped by the cutter's edits
)

seconds=60
runs=""
jobs=1
smoke=0
fast=0
selected=()
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds=2; shift ;;
    --fast) fast=1; shift ;;
    --seconds) seconds=$2; runs=""; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) selected+=("$1"); shift ;;
  esac
done
if [ ${#selected[@]} -eq 0 ]; then
  selected=("${TARGETS[@]}")
fi
for t in "${selected[@]}"; do
  case " ${TARGETS[*]} " in
    *" $t "*) ;;
    *) echo "fuzz.sh: unknown target $t (known: ${TARGETS[*]})" >&2; exit 2 ;;
  esac
done

prefix=$("$top/tools/setup.sh" | tail -n 1)
command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ not found (tools/setup.sh installs it)" >&2; exit 1; }

build_targets() { # folder, sanitizers
  echo "[fuzz] building the targets in $1" >&2
  CC=clang CXX=clang++ cmake -S "$top" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DFFMPEG_ROOT="$prefix" -DTRIMWELD_SANITIZE="$2" -DTRIMWELD_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$1" --target fuzz_all
}
build_targets "$builddir" address,undefined
# ASan maps every block above 128 KB fresh and unmaps it when freed, so the
# decoder targets (codec contexts of up to megabytes per input) spend their
# time in page faults; the fast build keeps the C allocator's reuse.
runner=$builddir
if [ "$fast" -eq 1 ]; then
  runner=$top/build/fuzz-fast
  build_targets "$runner" undefined
fi

# A small quarantine: freed memory is reused after 32 MB of frees instead of
# 256, still far more than one input frees, while ASan maps fresh pages for
# every large block (decoder contexts) only until the quarantine lets it go.
# Short allocation stacks; the reports stay readable. They are taken by the
# full unwinder: the media libraries keep no frame pointers, and a leak inside
# them is known by the library function that the suppressions name.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:quarantine_size_mb=32:malloc_context_size=8:fast_unwind_on_malloc=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tools/lsan.supp:print_suppressions=0}

# Nothing a fuzzed input names may reach the network: a private network
# namespace where the system allows one.
netns=()
if unshare -n true 2>/dev/null; then
  netns=(unshare -n)
fi

limit=(-max_total_time="$seconds")
if [ -n "$runs" ]; then
  limit=(-runs="$(( (runs + jobs - 1) / jobs ))")
fi

summary=()
passed=0
failed=0
for t in "${selected[@]}"; do
  work="$builddir/$t"
  corpus="$work/corpus"
  crashes="$work/crashes"
  few=()
  if [ "$smoke" -eq 1 ]; then
    # A few fresh seeds, apart from the kept corpus: libFuzzer replays a
    # whole corpus before it fuzzes, which must stay short here.
    work="$builddir/smoke/$t"
    corpus="$work/corpus"
    rm -rf "$corpus"
    few=(few)
  fi
  if [ "$fast" -eq 1 ]; then
    work="$runner/$t" # logs apart; corpus and crashes shared with the ASan build
  fi
  mkdir -p "$corpus" "$crashes"
  rm -rf "$work/tmp" "$work"/fuzz-*.log "$work/fuzz.log" "$work/replay.log"
  mkdir -p "$work/tmp"
  if [ -z "$(ls -A "$corpus")" ]; then
    "$builddir/bin/fuzz_seed" "$t" "$corpus" "${few[@]}"
  fi
  stamp="$work/.started"
  touch "$stamp"
  # The single-threaded targets run without libFuzzer's memory watch thread:
  # its mere presence makes every unmap of the process interrupt another
  # CPU to flush its TLB. A single huge allocation still fails the input;
  # every loop of those targets is bounded. The task targets keep it.
  case "$t" in
    addtask|copytask) memory=(-rss_limit_mb=4096) ;;
    *) memory=(-rss_limit_mb=0 -malloc_limit_mb=4096) ;;
  esac
  if [ "$fast" -eq 1 ]; then
    memory=(-rss_limit_mb=4096) # no allocation hook without ASan: the watch thread
  fi
  args=(-artifact_prefix="$crashes/" -timeout=25 "${memory[@]}" -print_final_stats=1 "${limit[@]}")
  if [ "$jobs" -gt 1 ]; then
    args+=(-jobs="$jobs" -workers="$jobs")
  fi
  echo "[fuzz] running $t" >&2
  start=$(date +%s)
  rc=0
  (cd "$work" && TMPDIR="$work/tmp" "${netns[@]}" "$runner/bin/fuzz_$t" "${args[@]}" "$corpus" \
     </dev/null >"$work/fuzz.log" 2>&1) || rc=$?
  if [ "$fast" -eq 1 ] && [ "$rc" -eq 0 ]; then
    echo "[fuzz] replaying the corpus of $t under AddressSanitizer" >&2
    (cd "$work" && TMPDIR="$work/tmp" "${netns[@]}" "$builddir/bin/fuzz_$t" -runs=0 -artifact_prefix="$crashes/" \
       -timeout=25 -rss_limit_mb=4096 "$corpus" </dev/null >"$work/replay.log" 2>&1) || rc=$?
  fi
  elapsed=$(( $(date +%s) - start ))
  logs=("$work/fuzz.log")
  if [ "$jobs" -gt 1 ]; then
    logs=("$work"/fuzz-*.log)
  fi
  # Executions: "Done N runs" of each process, else its last status line.
  execs=0
  cov=0
  for log in "${logs[@]}"; do
    n=$(awk '/^Done [0-9]+ runs/ {d=$2} /^#[0-9]+/ {s=substr($1,2)} END {print (d != "" ? d : (s != "" ? s : 0))}' "$log")
    c=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | awk '{print $2}')
    execs=$((execs + n))
    if [ -n "$c" ] && [ "$c" -gt "$cov" ]; then cov=$c; fi
  done
  # Inputs slower than 10 s are kept for a look but fail nothing; a hang
  # is the -timeout's "timeout-" input.
  found=$(find "$crashes" -type f -newer "$stamp" ! -name 'slow-unit-*' | wc -l)
  slow=$(find "$crashes" -type f -newer "$stamp" -name 'slow-unit-*' | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    failed=$((failed + 1))
    status="FAILED (exit $rc; log: $work/fuzz.log)"
    tail -n 40 "${logs[@]}" >&2 || true
    if [ -f "$work/replay.log" ]; then
      status="FAILED (exit $rc; log: $work/replay.log)"
      tail -n 40 "$work/replay.log" >&2 || true
    fi
  else
    passed=$((passed + 1))
    status="ok"
  fi
  if [ "$slow" -gt 0 ]; then
    status="$status ($slow inputs slower than 10 s in $crashes)"
  fi
  summary+=("$(printf '%-10s %12s %8s %8s %8s  %s' "$t" "$execs" "$elapsed" "$cov" "$found" "$status")")
done

printf '%-10s %12s %8s %8s %8s\n' target executions seconds cov crashes
printf '%s\n' "${summary[@]}"
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
