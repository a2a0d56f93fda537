#!/usr/bin/env bash
# Mutation testing of the module: ./mutants.sh [--jobs N] [--filter REGEX] [--ctest-args ...]
# (./mutants.sh --help lists every option; docs/mutants.md says how to read the result).
set -uo pipefail
cd "$(dirname "$0")" || exit 2
exec python3 Tests/Mutants/mutants.py "$@"
