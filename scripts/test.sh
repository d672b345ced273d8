#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
# Test tools only: plastimatch (an outside reader of the exported field) and
# snakemake (the cohort workflow's tests run it; without it they are skipped).
VORLITH_EXTRA_PACKAGES="${VORLITH_EXTRA_PACKAGES:-} plastimatch snakemake" scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir build --output-on-failure -j "$jobs"
