#!/usr/bin/env bash
# Builds the fuzz targets as OSS-Fuzz's base builder runs .clusterfuzzlite/build.sh (its
# environment for one sanitizer and engine, the tree at $SRC/namebuffer, $WORK and $OUT outside
# the tree), checks what $OUT holds, then removes $WORK and the tree's place in $SRC, moves $OUT
# elsewhere and runs every target from there over its seed corpus: nothing may reach back into the
# build or the source.
# Usage: fuzz-build-as-builder.sh TREE SANITIZER ENGINE RUNS
#   SANITIZER address or undefined; ENGINE libfuzzer or afl (AFL++'s clang wrappers and driver:
#   the targets run over their corpus through the driver, and one of them under afl-fuzz for RUNS
#   executions; afl-showmap then shows the module's edges in the CMOS target's map). Exit status 77
#   (skipped) when ENGINE is afl and AFL++ is not installed.
set -euo pipefail
tree=$(cd "$1" && pwd) sanitizer=$2 engine=$3 runs=$4

afl_driver=/usr/lib/afl/libAFLDriver.a
if [ "$engine" = afl ] && { ! command -v afl-clang-fast++ >/dev/null || [ ! -f "$afl_driver" ]; }; then
  echo "AFL++ is not installed (afl-clang-fast++ and $afl_driver): skipped"
  exit 77
fi

fail() {
  echo "fuzz-build-as-builder: $*" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
case $scratch/ in "$tree"/*) fail "the scratch folder $scratch lies inside the tree" ;; esac

# The base builder's flags (its SANITIZER_FLAGS_address and SANITIZER_FLAGS_undefined, and the
# coverage flags of libFuzzer; AFL++'s wrappers instrument by themselves).
undefined_checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero
undefined_checks+=,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow
undefined_recovering=unsigned-integer-overflow
undefined_tail=unreachable,vla-bound,vptr
case $sanitizer in
  address) sanitizer_flags="-fsanitize=address -fsanitize-address-use-after-scope" ;;
  undefined)
    sanitizer_flags="-fsanitize=$undefined_checks,$undefined_recovering,$undefined_tail"
    sanitizer_flags+=" -fno-sanitize-recover=$undefined_checks,$undefined_tail"
    ;;
  *) fail "unknown sanitizer $sanitizer" ;;
esac
case $engine in
  libfuzzer) cc=clang cxx=clang++ coverage_flags=-fsanitize=fuzzer-no-link engine_flags=-fsanitize=fuzzer ;;
  afl) cc=afl-clang-fast cxx=afl-clang-fast++ coverage_flags="" engine_flags=$afl_driver ;;
  *) fail "unknown engine $engine" ;;
esac
cflags="-O1 -fno-omit-frame-pointer -gline-tables-only $sanitizer_flags $coverage_flags"

# The base builder's layout: the project at $SRC/namebuffer, the entry point at $SRC/build.sh.
mkdir -p "$scratch/src" "$scratch/work" "$scratch/out"
ln -s "$tree" "$scratch/src/namebuffer"
cp "$tree/.clusterfuzzlite/build.sh" "$scratch/src/build.sh"
# Only the builder's variables reach the build (a caller's CFLAGS or CXX would not be OSS-Fuzz's).
# CXXFLAGS is CFLAGS: the base builder adds -stdlib=libc++ with its own, newer libc++; Debian 12's
# libc++ 14 lacks parts of C++20 that the host tree uses, so the test builds on libstdc++.
(cd "$scratch/src/namebuffer" &&
  env -i PATH="$PATH" HOME="${HOME:-/}" TMPDIR="${TMPDIR:-/tmp}" \
    CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    SRC="$scratch/src" WORK="$scratch/work" OUT="$scratch/out" \
    CC="$cc" CXX="$cxx" CFLAGS="$cflags" CXXFLAGS="$cflags" \
    LIB_FUZZING_ENGINE="$engine_flags" SANITIZER="$sanitizer" ARCHITECTURE=x86_64 FUZZING_LANGUAGE=c++ \
    bash -eu "$scratch/src/build.sh") >"$scratch/build.log" 2>&1 ||
  { tail -n 40 "$scratch/build.log" >&2; fail "the build failed"; }

# $OUT holds exactly the targets that have a corpus, each with its dictionary and a seed corpus
# zip of that corpus's files, and the modules they boot.
targets=()
for corpus in "$tree"/Fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done
[ ${#targets[@]} -gt 0 ] || fail "no corpus under $tree/Fuzz/corpus"
built=$(cd "$scratch/out" && find . -maxdepth 1 -name '*_fuzzer' -type f -perm -u+x | sed 's|^\./||' | sort)
[ "$built" = "$(printf '%s\n' "${targets[@]}" | sort)" ] ||
  fail "the targets in OUT ($(echo $built)) are not those with a corpus (${targets[*]})"
for module in NameBuffer.so NameBuffer_PciIoOneBridge.so NameBuffer_PciMemoryOneBridge.so \
  NameBuffer_PciIoTwoBridges.so NameBuffer_PciMemoryOnBus0.so NameBuffer.efi NameBuffer.map; do
  [ -f "$scratch/out/$module" ] || fail "OUT lacks $module"
done
for target in "${targets[@]}"; do
  [ -s "$scratch/out/$target.dict" ] || fail "OUT lacks $target.dict"
  zipped=$(unzip -Z1 "$scratch/out/${target}_seed_corpus.zip" | grep -v '/$' | sort) ||
    fail "OUT lacks a readable ${target}_seed_corpus.zip"
  expected=$(cd "$tree/Fuzz/corpus/$target" && find . -type f | sed 's|^\./||' | sort)
  [ "$zipped" = "$expected" ] || fail "${target}_seed_corpus.zip does not hold Fuzz/corpus/$target"
done

# Out of reach of the targets: the build folder, the tree's place in $SRC and $OUT's own path.
rm -rf "$scratch/work" "$scratch/src"
mv "$scratch/out" "$scratch/run"
out=$scratch/run

# The base runner's options (crashes abort, for afl-fuzz to see them).
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:detect_stack_use_after_return=1:handle_abort=1:handle_segv=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:halt_on_error=1:abort_on_error=1
# A target tells how each boot ended: a run over the seeds must have booted the module.
export NAMEBUFFER_FUZZ_OUTCOME=1

# check_log TARGET LOG: the seeds booted the module, and no build of it failed to load.
check_log() {
  if grep -q 'cannot load module' "$2"; then
    tail -n 20 "$2" >&2
    fail "$1 could not load a module from OUT"
  fi
  grep -q '^==fuzz== returned' "$2" || { tail -n 20 "$2" >&2; fail "$1 booted nothing to its end"; }
}

for target in "${targets[@]}"; do
  corpus=$scratch/corpus/$target
  mkdir -p "$corpus" "$scratch/artifacts"
  (cd "$corpus" && unzip -q "$out/${target}_seed_corpus.zip")
  log=$scratch/$target.log
  if [ "$engine" = libfuzzer ]; then
    "$out/$target" -runs="$runs" -seed=1 -timeout=25 -rss_limit_mb=2560 -dict="$out/$target.dict" \
      -artifact_prefix="$scratch/artifacts/$target-" "$corpus" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; fail "$target failed over its seed corpus"; }
    grep -q '^Done [0-9]* runs' "$log" || { tail -n 20 "$log" >&2; fail "$target did not finish its runs"; }
  else
    # The driver runs each file named on its command line once, outside afl-fuzz. Nothing there
    # tells AFL++'s runtime that the driver defers its fork server (afl-fuzz and afl-showmap find
    # that in the executable), so the runtime counts a server started with the program and takes
    # the module's load in LLVMFuzzerInitialize for a late one; no coverage map is read here.
    find "$corpus" -type f -print0 | AFL_IGNORE_PROBLEMS=1 xargs -0 "$out/$target" >"$log" 2>&1 ||
      { tail -n 30 "$log" >&2; fail "$target failed over its seed corpus"; }
  fi
  check_log "$target" "$log"
done

if [ "$engine" = afl ]; then
  # afl-fuzz itself, a fixed number of executions of one target from its seeds.
  target=${targets[0]}
  findings=$scratch/afl/$target
  mkdir -p "$scratch/afl"
  AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
    afl-fuzz -i "$scratch/corpus/$target" -o "$findings" -E "$runs" -t 10000 -m none \
    -x "$out/$target.dict" -- "$out/$target" >"$scratch/afl.log" 2>&1 ||
    { tail -n 30 "$scratch/afl.log" >&2; fail "afl-fuzz failed on $target"; }
  stats=$findings/default/fuzzer_stats
  [ -f "$stats" ] || fail "afl-fuzz left no statistics"
  execs=$(sed -n 's/^execs_done *: *//p' "$stats")
  crashes=$(sed -n 's/^saved_crashes *: *//p' "$stats")
  [ "${execs:-0}" -ge "$runs" ] || fail "afl-fuzz ran $target ${execs:-0} times, not $runs"
  [ "${crashes:-1}" -eq 0 ] || fail "afl-fuzz found $crashes crashes in $target"

  # AFL++ sees the module's edges: the CMOS target's map of a boot whose name buffer's pool is
  # refused and of one whose pool is granted (bit 2 of the options byte) must each hold edges of
  # the module and differ there. AFL++ numbers the edge guards in the order they are registered,
  # the executable's at its start (ids up to its guards' count + 1), then those of a library
  # loaded before the fork server; a module loaded later would have none in the map.
  guards() {
    local size
    size=$(readelf -SW "$1" | sed -n 's/.*__sancov_guards *[A-Z]* *[0-9a-f]* *[0-9a-f]* *\([0-9a-f]*\) .*/\1/p')
    [ -n "$size" ] || fail "$1 has no edge guards"
    echo $((16#$size / 4))
  }
  first=$(($(guards "$out/cmos_fuzzer") + 2))
  last=$((first + $(guards "$out/NameBuffer.so") - 1))
  mkdir -p "$scratch/showmap/in"
  printf '\x00' >"$scratch/showmap/in/granted"
  printf '\x04' >"$scratch/showmap/in/refused"
  afl-showmap -i "$scratch/showmap/in" -o "$scratch/showmap/maps" -m none -t 10000 \
    -- "$out/cmos_fuzzer" >"$scratch/showmap.log" 2>&1 ||
    { tail -n 30 "$scratch/showmap.log" >&2; fail "afl-showmap failed on cmos_fuzzer"; }
  for input in granted refused; do
    [ -f "$scratch/showmap/maps/$input" ] || fail "afl-showmap left no map of $input"
    awk -F: -v first="$first" -v last="$last" '$1 + 0 >= first && $1 + 0 <= last' \
      "$scratch/showmap/maps/$input" >"$scratch/showmap/$input.module"
    [ -s "$scratch/showmap/$input.module" ] ||
      fail "the map of cmos_fuzzer ($input pool) holds no edge of the module (ids $first to $last)"
  done
  cmp -s "$scratch/showmap/granted.module" "$scratch/showmap/refused.module" &&
    fail "the module's edges are the same whether its pool is granted or refused"
fi
echo "the $engine build under $sanitizer: ${#targets[@]} targets ran from OUT alone"
