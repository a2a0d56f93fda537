#!/usr/bin/env bash
# Sets up, builds the host tree and boots the module once on the emulated platform:
#   ./run.sh [namebuffer-run options]     (./run.sh --help lists them)
# Set-up and build progress go to standard error; standard output and the exit status are the runner's.
set -uo pipefail
cd "$(dirname "$0")" || exit 4
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "run.sh: installing packages failed"; exit 4; }
# The image target and QEMU boot the PE32+ image: build it too when it is asked for without a
# file. The host build below builds QEMU's guest.
for argument in "$@"; do
  if [ "$argument" = "--image" ] || [ "$argument" = "--qemu" ]; then
    namebuffer_build image || { namebuffer_log "run.sh: the image build failed"; exit 4; }
    break
  fi
done
namebuffer_build host || { namebuffer_log "run.sh: the build failed"; exit 4; }
exec build/host/bin/namebuffer-run "$@"
