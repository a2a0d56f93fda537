#!/usr/bin/env bash
# Sets up, builds the image, the host tree and the fuzz targets, and runs every test through ctest.
set -uo pipefail
cd "$(dirname "$0")" || exit 1
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "test.sh: installing packages failed"; exit 1; }
namebuffer_build image || { namebuffer_log "test.sh: the image build failed"; exit 1; }
namebuffer_build host -DNAMEBUFFER_REQUIRE_IMAGE=ON || { namebuffer_log "test.sh: the host build failed"; exit 1; }
namebuffer_build fuzz || { namebuffer_log "test.sh: the fuzz build failed"; exit 1; }
failed=0
ctest --preset host -j "$(nproc)" || failed=1
# Each fuzz target over its corpus and regressions, then a fixed number of new inputs.
ctest --preset fuzz -j "$(nproc)" || failed=1
exit "$failed"
