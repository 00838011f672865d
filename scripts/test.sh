#!/usr/bin/env bash
# Sets up, builds from scratch and runs every test: unit tests, page-script tests and the
# end-to-end tests of the real program under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build
bash scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 900
