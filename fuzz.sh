#!/usr/bin/env bash
# Runs a fuzzing campaign here: builds the fuzz preset, then runs one target, or every target in
# turn, for SECONDS each (default 60) from its corpus and regression inputs. What a campaign adds to
# a corpus stays in build/fuzz/campaign/TARGET; an input that crashes, leaks or hangs the target is
# written to Fuzz/findings/TARGET/ (ignored by git; a defect's input belongs in Fuzz/regressions).
# A finding kept there from an earlier campaign is listed apart and does not fail this one.
# With --rate it measures instead: each target for SECONDS (default 10) in one process from its
# corpus, printing the executions a second libFuzzer counted, beside the rate it should reach.
# With --merge it minimises instead: a target's committed corpus and its campaign's inputs merged
# into Fuzz/corpus/TARGET (Fuzz/merge.sh); the regressions stay as they are.
# Usage: ./fuzz.sh [--rate] [TARGET|all] [SECONDS] | --merge [TARGET|all]; FUZZ_JOBS sets the
# parallel processes (default 3).
set -uo pipefail

usage() {
  cat <<'TEXT'
Usage: ./fuzz.sh [--rate] [TARGET|all] [SECONDS]
       ./fuzz.sh --merge [TARGET|all]
Builds the fuzz preset, then fuzzes TARGET (a *_fuzzer of build/fuzz/fuzz), or every target in
turn (all, the default), for SECONDS each (default 60). FUZZ_JOBS sets the parallel processes
(default 3).
Inputs that crash, leak or hang a target are kept in Fuzz/findings/TARGET/; those already kept
before the campaign are listed apart as known.
--rate: measures instead of fuzzing: each target for SECONDS (default 10) in one process, from
its corpus, new inputs kept in a folder removed afterwards; prints the executions a second from
libFuzzer's final stats and the rate the target should reach (a benchmark: pin it with taskset
on a quiet machine for figures to compare).
--merge: minimises instead of fuzzing: for TARGET (or every target), libFuzzer's -merge=1 of
Fuzz/corpus/TARGET and build/fuzz/campaign/TARGET into a fresh folder, which replaces the files
of Fuzz/corpus/TARGET; inputs kept from it keep their names. Fuzz/regressions/ stays as it is.
Exit status: 0 no new finding (--rate: every target ran; --merge: every target merged), 1 a new
finding (--rate: a target stopped on an input; --merge: a merge failed), 2 a wrong command line,
4 the set-up or the build failed.
TEXT
}

rate=0
merge=0
positional=()
for argument in "$@"; do
  case $argument in
    -h | --help)
      usage
      exit 0
      ;;
    --rate)
      rate=1
      ;;
    --merge)
      merge=1
      ;;
    -*)
      usage >&2
      exit 2
      ;;
    *)
      positional+=("$argument")
      ;;
  esac
done
set -- ${positional[@]+"${positional[@]}"}
if [ $# -gt 2 ] || { [ $merge = 1 ] && { [ $rate = 1 ] || [ $# -gt 1 ]; }; }; then
  usage >&2
  exit 2
fi
if [ $rate = 1 ]; then seconds=${2:-10}; else seconds=${2:-60}; fi
case $seconds in
  '' | *[!0-9]* | 0)
    usage >&2
    exit 2
    ;;
esac

cd "$(dirname "$0")" || exit 4
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "fuzz.sh: installing packages failed"; exit 4; }
namebuffer_build fuzz || { namebuffer_log "fuzz.sh: the fuzz build failed"; exit 4; }

top=$(pwd)
bin=$top/build/fuzz/fuzz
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

# The rate a target should reach on its corpus in one process: a boot target, ten thousand
# executions a second; the scenario-file target, which refuses most of what it reads, twice that;
# the differential target, which boots each input on both the host build and the image, half.
goal_of() {
  case $1 in
    scenario_file_fuzzer) echo 20000 ;;
    differential_fuzzer) echo 5000 ;;
    *) echo 10000 ;;
  esac
}

if [ $merge = 1 ]; then
  status=0
  for target in "${targets[@]}"; do
    if [ ! -d "$top/Fuzz/corpus/$target" ]; then
      namebuffer_log "fuzz.sh: $target has no committed corpus to merge into"
      continue
    fi
    "$top/Fuzz/merge.sh" "$bin/$target" "$top/Fuzz/corpus/$target" \
      "$top/build/fuzz/campaign/$target" || status=1
  done
  exit $status
fi

if [ $rate = 1 ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/namebuffer-fuzz-rate.XXXXXX") || exit 4
  trap 'rm -rf "$scratch"' EXIT
  status=0
  printf '%-24s %12s %12s %8s\n' target execs/s executions goal
  for target in "${targets[@]}"; do
    mkdir -p "$scratch/$target"
    inputs=("$scratch/$target")
    if [ -d "$top/Fuzz/corpus/$target" ]; then inputs+=("$top/Fuzz/corpus/$target"); fi
    log=$scratch/$target.log
    "$bin/$target" -max_total_time="$seconds" -timeout=30 -dict="$top/Fuzz/$target.dict" \
      -artifact_prefix="$scratch/$target-" -print_final_stats=1 "${inputs[@]}" >"$log" 2>&1
    ran=$?
    per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    goal=$(goal_of "$target")
    if [ $ran -ne 0 ] || [ -z "$per_second" ]; then
      printf '%-24s %12s %12s %8s  stopped (status %s): see below\n' "$target" - - "$goal" "$ran"
      grep -E '==fuzz==|ERROR|SUMMARY' "$log" | head -n 20 | sed 's/^/  /'
      status=1
      continue
    fi
    below=""
    if [ "$per_second" -lt "$goal" ]; then below="  below the goal"; fi
    printf '%-24s %12s %12s %8s%s\n' "$target" "$per_second" "$executed" "$goal" "$below"
  done
  exit $status
fi

status=0
for target in "${targets[@]}"; do
  corpus=$top/build/fuzz/campaign/$target
  logs=$top/build/fuzz/campaign/logs/$target
  findings=$top/Fuzz/findings/$target
  mkdir -p "$corpus" "$logs" "$findings"
  rm -f "$logs"/fuzz-*.log
  # libFuzzer names a finding after its contents' hash, so the same input found again keeps its name.
  mapfile -t known < <(cd "$findings" && find . -type f | sort)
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
  mapfile -t now < <(cd "$findings" && find . -type f | sort)
  mapfile -t new < <(comm -13 <(printf '%s\n' "${known[@]}") <(printf '%s\n' "${now[@]}") | grep .)
  if [ ${#new[@]} -gt 0 ]; then
    echo "$target: ${#new[@]} new finding(s) in Fuzz/findings/$target:"
    printf '  %s\n' "${new[@]#./}"
    status=1
  fi
  if [ ${#known[@]} -gt 0 ]; then
    echo "$target: ${#known[@]} known finding(s), kept before this campaign:"
    printf '  %s\n' "${known[@]#./}"
  fi
done
exit $status
