#!/usr/bin/env bash
# A smoke run of one benchmark: COMMAND (one shell line, as bench/README.md writes it, at the
# smallest size and one round) runs from the source tree's root and passes when it ends with
# status 0 and has printed a line matching FIGURES. No figure is judged: this only catches a
# benchmark that no longer runs to its end.
#   smoke.sh FIGURES COMMAND
set -uo pipefail
figures=$1
command=$2
cd "$(dirname "$0")/.."
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash -c "$command" >"$out" 2>&1
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "smoke: the benchmark ended with status $status: $command" >&2
  exit 1
fi
if ! grep -Eq -- "$figures" "$out"; then
  echo "smoke: no line matching /$figures/ in its output: $command" >&2
  exit 1
fi
echo "smoke: ran to its end and printed its figures"
