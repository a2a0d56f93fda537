#!/usr/bin/env bash
# Sets up, builds what the boot asked for and boots the module once on the emulated platform:
#   ./run.sh [namebuffer-run options]     (./run.sh --help lists them)
# Set-up and build progress go to standard error; standard output and the exit status are the runner's.
# The runner runs from the caller's directory, so that relative paths on the command line name
# files from there; the builds run in the repository.
set -uo pipefail
caller=$PWD
repository=$(cd "$(dirname "$0")" && pwd) || exit 4
cd "$repository" || exit 4
source scripts/setup.sh
namebuffer_install_packages || { namebuffer_log "run.sh: installing packages failed"; exit 4; }

# What the boot needs built: the runner and the host module always; the image for the image
# target and QEMU, asked for on the command line or in a scenario file (a key "image" or "qemu"
# that is not false; when in doubt the image is built); and the variant a module or image file's
# name stands for (build/host/modules/NameBuffer_X.so, build/image/NameBuffer_X.efi).
host_targets=(namebuffer-run NameBuffer)
image_targets=()
wants_image=0
# The variant target a module or image file name stands for, built if the tree has one.
named_variant() {
  local name
  name=$(basename -- "$1")
  name=${name#lib}
  name=${name%.so}
  name=${name%.efi}
  case "$name" in
    NameBuffer_*) printf '?%s\n' "$name" ;;
  esac
}
scenario_asks_for_image() {
  local file=$1
  case "$file" in
    /*) ;;
    *) file="$caller/$file" ;;
  esac
  [ -r "$file" ] && grep -Eq '"(image|qemu)"[[:space:]]*:[[:space:]]*([^f[:space:]]|$)' "$file"
}
previous=
for argument in "$@"; do
  case "$previous" in
    --module) host_targets+=($(named_variant "$argument")) ;;
    --image | --qemu) image_targets+=($(named_variant "$argument")) ;;
    --scenario) scenario_asks_for_image "$argument" && wants_image=1 ;;
  esac
  case "$argument" in
    --image | --qemu) wants_image=1 ;;
    --image=* | --qemu=*) wants_image=1; image_targets+=($(named_variant "${argument#*=}")) ;;
    --module=*) host_targets+=($(named_variant "${argument#*=}")) ;;
    --scenario=*) scenario_asks_for_image "${argument#*=}" && wants_image=1 ;;
  esac
  previous=$argument
done
if [ "$wants_image" -eq 1 ]; then
  namebuffer_build_targets image NameBuffer "${image_targets[@]}" ||
    { namebuffer_log "run.sh: the image build failed"; exit 4; }
fi
namebuffer_build_targets host "${host_targets[@]}" || { namebuffer_log "run.sh: the build failed"; exit 4; }
cd "$caller" || exit 4
exec "$repository/build/host/bin/namebuffer-run" "$@"
