#!/usr/bin/env bash
# fuzz.sh --help and -h print the usage and exit 0 before any set-up or build starts.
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
# A wrong option is refused the same way, with status 2 and nothing built.
PATH="$fakes:$PATH" bash "$script" --no-such-option >/dev/null 2>&1
status=$?
if [ "$status" -ne 2 ]; then echo "fuzz.sh --no-such-option exited $status"; failed=1; fi
if compgen -G "$fakes/ran-*" >/dev/null; then echo "fuzz.sh --no-such-option built"; failed=1; fi
exit $failed
