#!/usr/bin/env bash
# Sets up, builds from scratch and runs every test: unit tests, page-script tests, the
# end-to-end tests of the real program under Xvfb and a smoke run of each benchmark (label
# bench), then the unit and end-to-end tests again under ASan and UBSan, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build
bash scripts/build.sh
status=0
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 900 || status=1
# The same tests once more in a sanitizer build, then the fuzz targets for a bounded time.
bash scripts/sanitize.sh || status=1
bash scripts/fuzz.sh || status=1
exit "$status"
