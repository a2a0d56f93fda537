#!/usr/bin/env bash
# Sets up, builds the image, the host tree and the fuzz targets, and runs every test through ctest;
# then builds the host tree again under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# its tests too. The exit status fails when any run fails.
set -uo pipefail
cd "$(dirname "$0")" || exit 1
source scripts/setup.sh
# AFL++'s compiler wrappers and driver, for the fuzz tree's AFL++ build of Fuzz/build.sh.
NAMEBUFFER_PACKAGES+=(afl++)
namebuffer_install_packages || { namebuffer_log "test.sh: installing packages failed"; exit 1; }
namebuffer_build image || { namebuffer_log "test.sh: the image build failed"; exit 1; }
namebuffer_build host -DNAMEBUFFER_REQUIRE_IMAGE=ON || { namebuffer_log "test.sh: the host build failed"; exit 1; }
namebuffer_build fuzz || { namebuffer_log "test.sh: the fuzz build failed"; exit 1; }
failed=0
ctest --preset host -j "$(nproc)" || failed=1
# Each fuzz target over its corpus and regressions, then a fixed number of new inputs.
ctest --preset fuzz -j "$(nproc)" || failed=1
# The sanitize tree is built after the host tests have run, so that their results come first; a
# failed build fails the run as a failed test does.
if namebuffer_build sanitize -DNAMEBUFFER_REQUIRE_IMAGE=ON; then
  ctest --preset sanitize -j "$(nproc)" || failed=1
else
  namebuffer_log "test.sh: the sanitize build failed"
  failed=1
fi
exit "$failed"
