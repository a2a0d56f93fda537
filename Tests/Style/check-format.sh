#!/usr/bin/env bash
# Every C++ source of the repository is formatted as the .clang-format of its side says: Google
# style on the host side, the firmware kit's house style under FirmwareKit/, Library/ and Ras/.
set -uo pipefail
top=${1:?usage: check-format.sh REPOSITORY}
cd "$top" || exit 1
clang_format=$(command -v clang-format || command -v clang-format-14) || {
  echo "clang-format is not installed" >&2
  exit 1
}
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "no C++ sources found under $top" >&2
  exit 1
fi
if ! "$clang_format" --dry-run --Werror "${files[@]}"; then
  echo "Run: clang-format -i \$(git ls-files '*.cpp' '*.h')" >&2
  exit 1
fi
echo "${#files[@]} files formatted as their .clang-format says"
