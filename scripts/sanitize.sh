#!/usr/bin/env bash
# Builds the shell with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the unit tests and the end-to-end tests there. The web processes are not instrumented but load
# the instrumented extension, so the sanitizer runtimes are preloaded into the program and its
# probes (and from them into their web processes). Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${OBX_JOBS:-$(nproc)}
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBX_WERROR=ON \
  -DOBX_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"

reports=$(mktemp -d "${TMPDIR:-/tmp}/obx-sanitizer.XXXXXX")
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:halt_on_error=1:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
OBX_E2E_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
export OBX_E2E_PRELOAD

status=0
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 1200 -L 'unit|e2e' || status=$?

# A report in a web process or a helper need not fail its test: the log folder tells.
if compgen -G "$reports/*" >/dev/null; then
  echo "sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "== $f" >&2
    cat "$f" >&2
  done
  status=1
else
  echo "sanitize: no sanitizer reports"
fi
rm -rf "$reports"
exit "$status"
