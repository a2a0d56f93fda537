#!/usr/bin/env bash
# Minimises a fuzz target's committed corpus with what campaigns added: libFuzzer's -merge=1 of
# CORPUS and each FOLDER into a fresh folder, which then replaces CORPUS's files. An input kept
# from CORPUS keeps its name there; one a campaign found is named by its contents' SHA-1, as
# libFuzzer names it. CORPUS is left as it was when the merge fails or keeps nothing.
# Usage: merge.sh TARGET CORPUS [FOLDER...]; prints one line of counts; exit status 0 merged,
# 1 the merge failed, 2 a wrong command line.
set -uo pipefail
if [ $# -lt 2 ] || [ ! -x "$1" ] || [ ! -d "$2" ]; then
  echo "Usage: merge.sh TARGET CORPUS [FOLDER...] (TARGET a fuzz target, CORPUS a folder)" >&2
  exit 2
fi
target=$1 corpus=$2
shift 2
inputs=("$corpus")
for folder in "$@"; do
  if [ -d "$folder" ]; then inputs+=("$folder"); fi
done
count() { find "$@" -type f | wc -l; }
work=$(mktemp -d "${TMPDIR:-/tmp}/namebuffer-merge.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/merged" "$work/artifacts"
if ! "$target" -merge=1 -timeout=30 -artifact_prefix="$work/artifacts/" "$work/merged" \
  "${inputs[@]}" >"$work/log" 2>&1; then
  echo "merge.sh: $(basename "$target") failed to merge; its log:" >&2
  tail -n 20 "$work/log" >&2
  exit 1
fi
kept=$(count "$work/merged")
if [ "$kept" -eq 0 ]; then
  echo "merge.sh: $(basename "$target") kept no input; $corpus is left as it was" >&2
  exit 1
fi
declare -A committed_name=()
while read -r sum path; do
  committed_name[$sum]=${path##*/}
done < <(find "$corpus" -type f -exec sha1sum {} +)
from_corpus=0
for file in "$work/merged"/*; do
  name=${committed_name[${file##*/}]:-}
  if [ -n "$name" ]; then
    mv "$file" "$work/merged/$name.kept"
    from_corpus=$((from_corpus + 1))
  fi
done
for file in "$work/merged"/*.kept; do
  [ -e "$file" ] && mv "$file" "${file%.kept}"
done
before=$(count "$corpus")
offered=$(count "${inputs[@]}")
find "$corpus" -type f -delete
mv "$work/merged"/* "$corpus"/
echo "$(basename "$target"): $offered inputs ($before committed) merged into $kept" \
  "($from_corpus committed kept, $((kept - from_corpus)) new)"
