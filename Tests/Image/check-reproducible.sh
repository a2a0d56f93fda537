#!/usr/bin/env bash
# Builds NameBuffer.efi, .ffs and .fv from two copies of the working tree at paths of different
# lengths and checks that both builds, and the main image build's when there is one, are the same bytes.
#   check-reproducible.sh <source-dir> [main-image]
# Environment: CMAKE_COMMAND (default cmake); NAMEBUFFER_REQUIRE_IMAGE=1 fails instead of
# skipping (exit 77) when the image toolchain is not installed.
set -euo pipefail

if [[ $# -lt 1 || $# -gt 2 ]]; then
  echo "usage: $0 <source-dir> [main-image]" >&2
  exit 2
fi
src=$(cd "$1" && pwd)
main_image=${2:-}
cmake=${CMAKE_COMMAND:-cmake}

fail() {
  echo "check-reproducible: $*" >&2
  exit 1
}

missing=()
for tools in "clang++ clang++-14" "lld-link lld-link-14" "llvm-ar llvm-ar-14" "ninja"; do
  found=0
  for tool in $tools; do command -v "$tool" >/dev/null && found=1 && break; done
  ((found)) || missing+=("${tools%% *}")
done
if ((${#missing[@]})); then
  if [[ ${NAMEBUFFER_REQUIRE_IMAGE:-0} == 1 ]]; then
    fail "the image toolchain lacks: ${missing[*]}"
  fi
  echo "check-reproducible: skipped, the image toolchain lacks: ${missing[*]}"
  exit 77
fi

top=$(git -C "$src" rev-parse --show-toplevel) || fail "$src is not a git work tree"
work=$(mktemp -d "${TMPDIR:-/tmp}/namebuffer-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT
first=$work/a
second=$work/a-much-longer-folder-name/nested/b

# Committed files and untracked ones that are not ignored: uncommitted work counts too. Files
# deleted from the working tree but still in the index are left out.
copy_tree() {
  local dest=$1
  mkdir -p "$dest"
  git -C "$top" ls-files -z --cached --others --exclude-standard |
    (cd "$top" && while IFS= read -r -d '' file; do
      if [[ -f $file || -L $file ]]; then printf '%s\0' "$file"; fi
    done) |
    tar -C "$top" --null -T - -cf - | tar -C "$dest" -xf -
}

build_image() {
  local tree=$1 log=$2
  if ! { "$cmake" -S "$tree" -B "$tree/build/image" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="$tree/cmake/ToolchainUefiX64.cmake" \
           -DCMAKE_BUILD_TYPE=MinSizeRel &&
         "$cmake" --build "$tree/build/image" --target NameBuffer NameBuffer_firmware_file; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    fail "the image build in $tree failed (log above)"
  fi
  local kind
  for kind in efi ffs fv; do
    [[ -f $tree/build/image/NameBuffer.$kind ]] || fail "the build in $tree made no NameBuffer.$kind"
  done
}

# On a difference, show where: the first differing bytes and how the two maps differ.
explain_difference() {
  local a=$1 b=$2
  echo "  $(cmp -l "$a" "$b" 2>/dev/null | wc -l) bytes differ; sizes $(stat -c %s "$a") and $(stat -c %s "$b")" >&2
  echo "  first differences (file offset in decimal, octal bytes):" >&2
  cmp -l "$a" "$b" 2>/dev/null | head -n 10 | sed 's/^/    /' >&2 || true
  local map_a=${a%.efi}.map map_b=${b%.efi}.map
  if [[ -f $map_a && -f $map_b ]] && ! diff -q "$map_a" "$map_b" >/dev/null; then
    echo "  the link maps differ too:" >&2
    diff "$map_a" "$map_b" | head -n 20 | sed 's/^/    /' >&2 || true
  fi
}

copy_tree "$first"
copy_tree "$second"
build_image "$first" "$work/first.log"
build_image "$second" "$work/second.log"

status=0
for kind in efi ffs fv; do
  image_a=$first/build/image/NameBuffer.$kind
  image_b=$second/build/image/NameBuffer.$kind
  main=${main_image%.efi}.$kind
  if cmp -s "$image_a" "$image_b"; then
    echo "check-reproducible: the copies at $first and $second built the same NameBuffer.$kind" \
      "($(sha256sum "$image_a" | cut -c1-16))"
  else
    echo "check-reproducible: NOT REPRODUCIBLE: the copies at $first and $second built different" \
      "NameBuffer.$kind" >&2
    explain_difference "$image_a" "$image_b"
    status=1
  fi

  if [[ -n $main_image && -f $main ]]; then
    if cmp -s "$image_a" "$main"; then
      echo "check-reproducible: the main image build's $main is the same bytes"
    else
      echo "check-reproducible: $main differs from the one built from a copy of the" \
        "working tree (a stale main build shows this too: rebuild it with" \
        "'cmake --build --preset image')" >&2
      explain_difference "$image_a" "$main"
      status=1
    fi
  else
    echo "check-reproducible: no main build's NameBuffer.$kind at '${main}', compared the two copies only"
  fi
done
exit "$status"
