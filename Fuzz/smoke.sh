#!/usr/bin/env bash
# The smoke run of one fuzz target, for ctest: RUNS runs from a fixed seed, every input of its
# corpus and regressions first, then new ones. New inputs and a crashing one stay in WORK, never in
# the source tree.
# Usage: smoke.sh TARGET WORK RUNS DICT INPUT_DIR...
set -euo pipefail
target=$1 work=$2 runs=$3 dict=$4
shift 4
rm -rf "$work"
mkdir -p "$work/new" "$work/artifacts"
inputs=()
for dir in "$@"; do
  if [ -d "$dir" ]; then inputs+=("$dir"); fi
done
exec "$target" -runs="$runs" -seed=1 -timeout=60 -dict="$dict" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/new" "${inputs[@]}"
