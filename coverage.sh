#!/usr/bin/env bash
# Measures which lines and branches of the module's code the test suite runs: sets up, builds the
# image and the coverage tree, runs every test through ctest and writes the reports (docs/coverage.md):
#   build/coverage/report/index.html   line and branch detail per file, the emulator's too
#   build/coverage/summary.txt         the module's code per file, also printed
# With --corpora it measures the fuzz corpora instead of the tests: each target's replay (the
# target's input decoding without libFuzzer) runs every file of Fuzz/corpus/TARGET and
# Fuzz/regressions/TARGET, and it writes under build/coverage/corpora/:
#   report/index.html   line and branch detail of what all the corpora ran, the emulator's too
#   summary.txt         the module's code per file, then one row per folder of inputs; also printed
# The exit status fails when set-up, a build or a report fails, or a test (a replay) failed. CMake
# and ctest take their parallelism from CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL.
# Usage: ./coverage.sh [--corpora]
set -uo pipefail
corpora=0
case "${1:-}" in
  '') ;;
  --corpora) corpora=1 ;;
  -h | --help)
    echo "Usage: ./coverage.sh [--corpora]  (docs/coverage.md)"
    exit 0
    ;;
  *)
    echo "Usage: ./coverage.sh [--corpora]  (docs/coverage.md)" >&2
    exit 2
    ;;
esac
if [ $# -gt 1 ]; then
  echo "Usage: ./coverage.sh [--corpora]  (docs/coverage.md)" >&2
  exit 2
fi
cd "$(dirname "$0")" || exit 1
source scripts/setup.sh
NAMEBUFFER_PACKAGES+=(gcovr python3)
namebuffer_install_packages || { namebuffer_log "coverage.sh: installing packages failed"; exit 1; }
# The image tests boot the image, which is not measured: clang builds it.
namebuffer_build image || { namebuffer_log "coverage.sh: the image build failed"; exit 1; }
# Counts left by an earlier run would add to this one's.
if [ -d build/coverage ]; then
  find build/coverage -name '*.gcda' -delete
fi
namebuffer_build coverage || { namebuffer_log "coverage.sh: the coverage build failed"; exit 1; }
failed=0

# What gcovr reads: the coverage tree's counts, less CMake's own compiler checks. The reports
# show the module's code and the emulator's; the tests, tools, benchmarks and the build's own files
# are no code under test.
gcov_data=(--root . --object-directory build/coverage -j "$(nproc)"
  --exclude-directories 'build/coverage/CMakeFiles/[0-9.]+$')
module_filters=(--filter 'Ras/' --filter 'Library/' --filter 'FirmwareKit/Library/')

if [ $corpora -eq 1 ]; then
  out=build/coverage/corpora
  rm -rf "$out"
  mkdir -p "$out/folders" "$out/report"
  # The counts of the module's builds alone (the default module, Variants/ and the libraries they
  # link): the programs that only the tests run are left out, so that every figure counts the
  # same lines.
  module_objects=(build/coverage/Ras build/coverage/Library build/coverage/FirmwareKit
    build/coverage/Variants)
  # replay TARGET FOLDER...: the target's replay over the folders; fails when the replay does.
  replay() {
    local target=$1
    shift
    namebuffer_log "coverage.sh: $target over $*"
    "build/coverage/fuzz-replay/${target}_replay" "$@" >&2
  }
  mapfile -t targets < <(cd build/coverage/fuzz-replay && ls -- *_replay | sed 's/_replay$//')
  # One folder at a time, from no counts, for its own figures.
  named=()
  for target in "${targets[@]}"; do
    for kind in corpus regressions; do
      folder=Fuzz/$kind/$target
      [ -d "$folder" ] || continue
      find build/coverage -name '*.gcda' -delete
      replay "$target" "$folder" || failed=1
      gcovr "${gcov_data[@]}" "${module_objects[@]}" "${module_filters[@]}" --no-markers \
        --json "$out/folders/$kind.$target.json" >&2 ||
        { namebuffer_log "coverage.sh: gcovr failed"; exit 1; }
      named+=("$folder=$out/folders/$kind.$target.json")
    done
  done
  # Then every folder, the counts adding up over the targets' runs.
  find build/coverage -name '*.gcda' -delete
  start=$(date +%s%N)
  for target in "${targets[@]}"; do
    folders=()
    for kind in corpus regressions; do
      if [ -d "Fuzz/$kind/$target" ]; then folders+=("Fuzz/$kind/$target"); fi
    done
    [ ${#folders[@]} -eq 0 ] || replay "$target" "${folders[@]}" || failed=1
  done
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  namebuffer_log "Writing the coverage reports of the corpora"
  gcovr "${gcov_data[@]}" build/coverage "${module_filters[@]}" --filter 'FirmwareKit/' \
    --filter 'Emulator/' --html-details "$out/report/index.html" \
    --html-title "NameBuffer coverage by the fuzz corpora" >&2 &&
    gcovr "${gcov_data[@]}" "${module_objects[@]}" "${module_filters[@]}" --no-markers \
      --json "$out/coverage.json" >&2 ||
    { namebuffer_log "coverage.sh: gcovr failed"; exit 1; }
  {
    python3 scripts/coverage_summary.py --by "the fuzz corpora and regressions" \
      "$out/coverage.json" . &&
      echo &&
      python3 scripts/coverage_summary.py --totals --by "each folder of inputs alone" . \
        "${named[@]}" "total=$out/coverage.json" &&
      echo &&
      echo "Every folder's replay took ${elapsed_ms} ms in all (the coverage tree, -O0)."
  } | tee "$out/summary.txt" || { namebuffer_log "coverage.sh: the summary failed"; exit 1; }
  namebuffer_log "coverage.sh: $out/report/index.html and $out/summary.txt"
  if [ "$failed" -ne 0 ]; then
    namebuffer_log "coverage.sh: a replay stopped on an input; the figures count what ran"
  fi
  exit "$failed"
fi

# Its progress goes to standard error: the standard output is the summary.
ctest --preset coverage -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" >&2 || failed=1

namebuffer_log "Writing the coverage reports"
report=build/coverage/report
rm -rf "$report"
mkdir -p "$report"
# The HTML leaves out the lines marked as no scenario's; the summary's data keeps them
# (--no-markers), since it shows them apart.
gcovr "${gcov_data[@]}" build/coverage --filter 'Ras/' --filter 'Library/' --filter 'FirmwareKit/' \
  --filter 'Emulator/' --html-details "$report/index.html" --html-title "NameBuffer coverage" >&2 &&
  gcovr "${gcov_data[@]}" build/coverage "${module_filters[@]}" \
    --no-markers --json build/coverage/coverage.json >&2 ||
  { namebuffer_log "coverage.sh: gcovr failed"; exit 1; }
python3 scripts/coverage_summary.py build/coverage/coverage.json . | tee build/coverage/summary.txt ||
  { namebuffer_log "coverage.sh: the summary failed"; exit 1; }
namebuffer_log "coverage.sh: $report/index.html and build/coverage/summary.txt"
if [ "$failed" -ne 0 ]; then
  namebuffer_log "coverage.sh: some tests failed; the figures count what ran"
fi
exit "$failed"
