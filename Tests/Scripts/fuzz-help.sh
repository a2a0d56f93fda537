#!/usr/bin/env bash
# fuzz.sh --help and -h print the usage and exit 0 before any set-up or build starts; a wrong
# command line exits 2 before them too.
set -uo pipefail
script=$1
fakes=$(mktemp -d)
trap 'rm -rf "$fakes"' EXIT
# Any build or install tool the script reaches leaves a mark instead of running.
for tool in cmake ninja make apt-get sudo clang clang++; do
  printf '#!/bin/sh\ntouch "%s/ran-%s"\nexit 1\n' "$fakes" "$tool" >"$fakes/$tool"
  chmod +x "$fakes/$tool"
done
failed=0
for flag in --help -h; do
  out=$(PATH="$fakes:$PATH" bash "$script" "$flag" 2>"$fakes/err")
  status=$?
  if [ "$status" -ne 0 ]; then echo "fuzz.sh $flag exited $status"; failed=1; fi
  case $out in
    "Usage: ./fuzz.sh"*) ;;
    *) echo "fuzz.sh $flag printed no usage: $out"; failed=1 ;;
  esac
  if [ -s "$fakes/err" ]; then echo "fuzz.sh $flag wrote to standard error: $(cat "$fakes/err")"; failed=1; fi
  if compgen -G "$fakes/ran-*" >/dev/null; then
    echo "fuzz.sh $flag ran $(cd "$fakes" && echo ran-*)"
    failed=1
  fi
done
# A wrong command line is refused the same way, with status 2 and nothing built: an unknown
# option, a time that is no whole number of seconds (or none), too many words, with --rate or not,
# --merge with a time or beside --rate.
wrong_lines=("--no-such-option" "--rate cmos_fuzzer soon" "--rate all 0" "all -5" "all 10 more"
  "--rate all 10 more" "cmos_fuzzer 1.5" "--merge all 10" "--merge --rate cmos_fuzzer")
for line in "${wrong_lines[@]}"; do
  read -r -a words <<<"$line"
  PATH="$fakes:$PATH" bash "$script" "${words[@]}" >/dev/null 2>&1
  status=$?
  if [ "$status" -ne 2 ]; then echo "fuzz.sh $line exited $status"; failed=1; fi
  if compgen -G "$fakes/ran-*" >/dev/null; then echo "fuzz.sh $line built"; failed=1; fi
done
exit $failed
