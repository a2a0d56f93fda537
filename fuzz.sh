#!/usr/bin/env bash
# Runs a fuzzing campaign here: builds the fuzz preset, then runs one target, or every target in
# turn, for SECONDS each (default 60) from its corpus and regression inputs. What a campaign adds to
# a corpus stays in build/fuzz/campaign/TARGET; an input that crashes, leaks or hangs the target is
# written to Fuzz/findings/TARGET/ (ignored by git; a defect's input belongs in Fuzz/regressions).
# Usage: ./fuzz.sh [TARGET|all] [SECONDS]; FUZZ_JOBS sets the parallel processes (default 3).
set -uo pipefail
cd "$(dirname "$0")" || exit 1
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "fuzz.sh: installing packages failed"; exit 1; }
namebuffer_build fuzz || { namebuffer_log "fuzz.sh: the fuzz build failed"; exit 1; }

top=$(pwd)
bin=$top/build/fuzz/fuzz
seconds=${2:-60}
jobs=${FUZZ_JOBS:-3}
if [ $# -ge 1 ] && [ "$1" != all ]; then
  targets=("$1")
  if [ ! -x "$bin/$1" ]; then
    namebuffer_log "fuzz.sh: no target '$1'; the targets: $(cd "$bin" && echo *_fuzzer)"
    exit 2
  fi
else
  mapfile -t targets < <(cd "$bin" && ls -- *_fuzzer)
fi

status=0
for target in "${targets[@]}"; do
  corpus=$top/build/fuzz/campaign/$target
  logs=$top/build/fuzz/campaign/logs/$target
  findings=$top/Fuzz/findings/$target
  mkdir -p "$corpus" "$logs" "$findings"
  rm -f "$logs"/fuzz-*.log
  inputs=("$corpus")
  for dir in "$top/Fuzz/corpus/$target" "$top/Fuzz/regressions/$target"; do
    if [ -d "$dir" ]; then inputs+=("$dir"); fi
  done
  namebuffer_log "fuzz.sh: $target for $seconds s in $jobs processes"
  # -jobs writes each process's log to fuzz-N.log in the working folder.
  (cd "$logs" && "$bin/$target" -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" \
    -timeout=30 -dict="$top/Fuzz/$target.dict" -artifact_prefix="$findings/" \
    -print_final_stats=1 "${inputs[@]}" >/dev/null 2>&1)
  for log in "$logs"/fuzz-*.log; do
    [ -f "$log" ] || continue
    grep -E '^#[0-9]+' "$log" | tail -n 1 | sed "s|^|$target $(basename "$log" .log): |"
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | tr '\n' ' '
    echo
  done
  found=$(find "$findings" -type f | wc -l)
  if [ "$found" -gt 0 ]; then
    echo "$target: $found finding(s) in Fuzz/findings/$target:"
    find "$findings" -type f | sed 's|^|  |'
    status=1
  fi
done
exit $status
