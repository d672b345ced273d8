#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# plastimatch is a test tool only (an outside reader of the exported field).
VORLITH_EXTRA_PACKAGES="${VORLITH_EXTRA_PACKAGES:-} plastimatch" scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
