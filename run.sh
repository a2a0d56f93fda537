#!/usr/bin/env bash
# Sets up, builds the host tree and boots the module once on the emulated platform:
#   ./run.sh [namebuffer-run options]     (./run.sh --help lists them)
# Set-up and build progress go to standard error; standard output and the exit status are the runner's.
set -uo pipefail
cd "$(dirname "$0")" || exit 2
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "run.sh: installing packages failed"; exit 2; }
namebuffer_build host || { namebuffer_log "run.sh: the build failed"; exit 2; }
exec build/host/bin/namebuffer-run "$@"
