#!/usr/bin/env bash
# Whether a fuzz target's boots leak state from one execution to the next: for ctest, each seed of
# its corpus and regressions (a sample of a large folder) is run first in a fresh process, then
# again after every other seed in that same process, and must end the same way each time with the
# same report.
# Usage: session-test.sh TARGET INPUT_DIR...
set -uo pipefail
target=$1
shift
# A minimised corpus holds thousands of inputs, and each seed costs a process of its own: from a
# folder of more than most_seeds, every Nth in name order is taken, the same ones each run.
most_seeds=48
seeds=()
for dir in "$@"; do
  if [ -d "$dir" ]; then
    mapfile -t files < <(find "$dir" -type f | sort)
    step=$(((${#files[@]} + most_seeds - 1) / most_seeds))
    [ "$step" -ge 1 ] || step=1
    for ((i = 0; i < ${#files[@]}; i += step)); do seeds+=("${files[$i]}"); done
  fi
done
if [ ${#seeds[@]} -lt 2 ]; then
  echo "fewer than two seeds in $*"
  exit 1
fi

# Each input's line, in the order run: the boot's outcome and report digest, or "no boot" for an
# input the target turns away before it boots.
outcomes() {
  NAMEBUFFER_FUZZ_OUTCOME=1 "$target" -runs=1 "$@" 2>&1 |
    awk '/^Running: / { if (open) print "no boot"; open = 1; next }
         /^==fuzz== / && open { sub(/^==fuzz== /, ""); print; open = 0; next }
         /^Executed / { if (open) print "no boot"; open = 0 }'
}

failed=0
for seed in "${seeds[@]}"; do
  run=("$seed")
  for other in "${seeds[@]}"; do
    if [ "$other" != "$seed" ]; then run+=("$other" "$seed"); fi
  done
  mapfile -t lines < <(outcomes "${run[@]}")
  if [ ${#lines[@]} -ne ${#run[@]} ]; then
    echo "$(basename "$seed"): ${#lines[@]} outcomes for ${#run[@]} inputs"
    failed=1
    continue
  fi
  for ((i = 2; i < ${#run[@]}; i += 2)); do
    if [ "${lines[$i]}" != "${lines[0]}" ]; then
      echo "$(basename "$seed") after $(basename "${run[$((i - 1))]}"): ${lines[$i]}"
      echo "  booted fresh: ${lines[0]}"
      failed=1
    fi
  done
done
exit $failed
