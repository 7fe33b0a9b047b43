#!/usr/bin/env bash
# Starts the desktop application from a build.
set -euo pipefail
build=${1:-build}
exec "$build/src/tessarix" "${@:2}"
