#!/usr/bin/env bash
# Fuzz/merge.sh on a copy of a target's corpus and a made-up campaign: the merge keeps no two
# inputs alike and nothing that was not offered, committed inputs keep their names, a second merge
# of its result takes in and renames nothing, and a failed merge leaves the corpus as it was.
# Usage: fuzz-merge.sh MERGE_SCRIPT TARGET CORPUS
set -uo pipefail
merge=$1 target=$2 source_corpus=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/namebuffer-merge-test.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
  echo "$*"
  failed=1
}
mkdir -p "$work/corpus" "$work/campaign"
cp "$source_corpus"/* "$work/corpus/"
# The campaign: two committed inputs again under other names (nothing new), an empty input, and
# inputs the committed ones may not cover (each committed input with a byte more or less).
first=$(find "$work/corpus" -type f | sort | head -n 1)
cp "$first" "$work/campaign/again-1"
cp "$(find "$work/corpus" -type f | sort | tail -n 1)" "$work/campaign/again-2"
: >"$work/campaign/empty"
n=0
for file in "$work/corpus"/*; do
  n=$((n + 1))
  { cat "$file"; printf '\x7f\xff'; } >"$work/campaign/longer-$n"
  head -c -1 "$file" >"$work/campaign/shorter-$n"
done
mkdir -p "$work/offered"
cp "$work/corpus"/* "$work/offered/"
for file in "$work/campaign"/*; do cp "$file" "$work/offered/campaign-${file##*/}"; done
campaign_before=$(cd "$work/campaign" && sha1sum -- * | sort)

if ! out=$("$merge" "$target" "$work/corpus" "$work/campaign" "$work/no-such-folder" 2>&1); then
  echo "the merge failed: $out"
  exit 1
fi
echo "$out"
mapfile -t kept < <(find "$work/corpus" -type f | sort)
[ ${#kept[@]} -gt 0 ] || fail "the merge kept nothing"
[ "$(find "$work/offered" -type f | wc -l)" -gt ${#kept[@]} ] ||
  fail "the merge kept every input, duplicates too"
duplicates=$(sha1sum "${kept[@]}" | awk '{print $1}' | sort | uniq -d)
[ -z "$duplicates" ] || fail "the merge kept inputs alike: $duplicates"
for file in "${kept[@]}"; do
  sum=$(sha1sum <"$file" | awk '{print $1}')
  offered_as=$(cd "$work/offered" && sha1sum -- * | awk -v sum="$sum" '$1 == sum {print $2}')
  if [ -z "$offered_as" ]; then
    fail "${file##*/} was never offered"
  elif [ -f "$source_corpus/${file##*/}" ]; then
    cmp -s "$file" "$source_corpus/${file##*/}" || fail "${file##*/} is a committed name on other contents"
  elif grep -qv '^campaign-' <<<"$offered_as"; then
    fail "a committed input ($(echo $offered_as)) was renamed ${file##*/}"
  elif [ "${file##*/}" != "$sum" ]; then
    fail "the new input ${file##*/} is not named by its SHA-1"
  fi
done
# A committed input cut short or lengthened reads other CMOS pairs, which boots other paths of
# the platform at least: some must be taken in.
new=0
for file in "${kept[@]}"; do
  [ -f "$source_corpus/${file##*/}" ] || new=$((new + 1))
done
[ $new -gt 0 ] || fail "the merge took in none of the campaign's inputs"
[ "$out" = "cmos_fuzzer: $(find "$work/offered" -type f | wc -l) inputs ($(ls "$source_corpus" | wc -l) committed) merged into ${#kept[@]} ($((${#kept[@]} - new)) committed kept, $new new)" ] ||
  fail "the merge's counts are not those of its folders: $out"
[ "$(cd "$work/campaign" && sha1sum -- * | sort)" = "$campaign_before" ] ||
  fail "the merge changed the campaign's folder"

# Merged again alone, it takes in nothing and renames nothing. It may keep fewer: libFuzzer's
# greedy pick was once seen to keep fewer on a loaded machine, for a reason not yet found, and a
# smaller result is no fault of the renaming this checks.
"$merge" "$target" "$work/corpus" >/dev/null 2>&1 || fail "the second merge failed"
mapfile -t again < <(find "$work/corpus" -type f | sort)
[ ${#again[@]} -gt 0 ] || fail "the second merge kept nothing"
extra=$(comm -23 <(printf '%s\n' "${again[@]}") <(printf '%s\n' "${kept[@]}"))
[ -z "$extra" ] || fail "a second merge of the result took in or renamed: $extra"

# A target that cannot run leaves the corpus as it was.
printf '#!/bin/sh\nexit 1\n' >"$work/broken-target"
chmod +x "$work/broken-target"
before=$(cd "$work/corpus" && sha1sum -- * | sort)
if "$merge" "$work/broken-target" "$work/corpus" "$work/campaign" >/dev/null 2>&1; then
  fail "a merge by a failing target succeeded"
fi
[ "$(cd "$work/corpus" && sha1sum -- * | sort)" = "$before" ] || fail "a failed merge changed the corpus"
exit $failed
