#!/usr/bin/env bash
# Records the reports of scenarios.txt on every target from a built host tree (default build/host)
# into expected/, replacing what was recorded: for a change that is meant to change reports.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build/host}"
folder="$(mktemp -d)"
trap 'rm -rf "$folder"' EXIT
NAMEBUFFER_RECORD_REPORTS="$folder" "$build/Tests/ReportSnapshots/report_snapshot_tests" >/dev/null
mkdir -p "$here/expected"
for target in host image qemu; do
  : >"$here/expected/$target.jsonl"
  # In the table's order.
  grep -v '^#' "$here/scenarios.txt" | awk '{print $1}' | while read -r name; do
    if [ -f "$folder/$target/$name.json" ]; then cat "$folder/$target/$name.json" >>"$here/expected/$target.jsonl"; fi
  done
done
wc -l "$here"/expected/*.jsonl
