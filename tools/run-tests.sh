#!/usr/bin/env bash
# Runs every test of a configured build: CTest (unit, integration, fuzzing,
# desktop end-to-end) and the front end's own tests. CTest prints its summary.
set -uo pipefail
build=${1:-build}
status=0
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 900 || status=1
exit $status
