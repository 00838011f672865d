#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each for OBX_FUZZ_SECONDS
# (default 30) on a copy of its seed corpus (tests/fuzz/corpus/<target>), several at a time.
# Prints the executions per target; an input that crashes a target is kept in
# build-fuzz/findings/<target>/ and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${OBX_FUZZ_SECONDS:-30}
jobs=${OBX_JOBS:-$(nproc)}
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOBX_FUZZ=ON -DOBX_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target obx_fuzz

out=build-fuzz/findings
rm -rf "$out"
mkdir -p "$out"
targets=()
for f in build-fuzz/bin/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done

run_one() {
  local name=$1 seconds=$2 out=$3
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/obx-fuzz-$name.XXXXXX")
  mkdir -p "$out/$name"
  # New inputs go to the scratch corpus; the seed corpus in the tree stays as it is.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    "build-fuzz/bin/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/$name/" \
    "$work" "tests/fuzz/corpus/$name" >"$out/$name.log" 2>&1
  local rc=$?
  rm -rf "$work"
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -n1)
  if [ "$rc" -eq 0 ]; then
    printf 'fuzz %-14s %12s executions in %ss\n' "$name" "${runs:-?}" "$seconds"
  else
    printf 'fuzz %-14s FAILED after %s executions; log and input in %s\n' "$name" "${runs:-?}" \
      "$out/$name" >&2
    tail -n 40 "$out/$name.log" >&2
  fi
  return "$rc"
}
export -f run_one

# Half the processors: each target runs one process, and the machine is shared.
parallel=$(( (jobs + 1) / 2 ))
printf '%s\n' "${targets[@]}" |
  xargs -P "$parallel" -I{} bash -c 'run_one "$1" "$2" "$3"' _ {} "$seconds" "$out"
