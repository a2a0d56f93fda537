#!/usr/bin/env bash
# Measures which lines and branches of the module's code the test suite runs: sets up, builds the
# image and the coverage tree, runs every test through ctest and writes the reports (docs/coverage.md):
#   build/coverage/report/index.html   line and branch detail per file, the emulator's too
#   build/coverage/summary.txt         the module's code per file, also printed
# The exit status fails when set-up, a build or a report fails, or a test failed. CMake and ctest
# take their parallelism from CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL when set.
set -uo pipefail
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
# Its progress goes to standard error: the standard output is the summary.
ctest --preset coverage -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" >&2 || failed=1

namebuffer_log "Writing the coverage reports"
report=build/coverage/report
rm -rf "$report"
mkdir -p "$report"
# The module's code and the emulator's; the tests, tools, benchmarks and the build's own files
# are no code under test. The HTML leaves out the lines marked as no scenario's; the summary's
# data keeps them (--no-markers), since it shows them apart.
gcov_data=(--root . --object-directory build/coverage build/coverage -j "$(nproc)"
  --exclude-directories 'build/coverage/CMakeFiles/[0-9.]+$')
gcovr "${gcov_data[@]}" --filter 'Ras/' --filter 'Library/' --filter 'FirmwareKit/' \
  --filter 'Emulator/' --html-details "$report/index.html" --html-title "NameBuffer coverage" >&2 &&
  gcovr "${gcov_data[@]}" --filter 'Ras/' --filter 'Library/' --filter 'FirmwareKit/Library/' \
    --no-markers --json build/coverage/coverage.json >&2 ||
  { namebuffer_log "coverage.sh: gcovr failed"; exit 1; }
python3 scripts/coverage_summary.py build/coverage/coverage.json . | tee build/coverage/summary.txt ||
  { namebuffer_log "coverage.sh: the summary failed"; exit 1; }
namebuffer_log "coverage.sh: $report/index.html and build/coverage/summary.txt"
if [ "$failed" -ne 0 ]; then
  namebuffer_log "coverage.sh: some tests failed; the figures count what ran"
fi
exit "$failed"
