#!/usr/bin/env bash
# Runs one fuzz target: fuzz/run.sh <build folder> <target> <seconds> [work folder [libFuzzer flags]]
# New inputs go to the work folder (default /tmp/vorlith-fuzz/<target>), seeded
# from fuzz/corpus/<target>; crashes land there as crash-* files.
set -euo pipefail
build=$1 target=$2 seconds=$3
cd "$(dirname "$0")/.."
work=${4:-/tmp/vorlith-fuzz/$target}
shift $(($# < 4 ? $# : 4))
mkdir -p "$work/corpus"
exec "$build/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=1 -rss_limit_mb=2048 -timeout=10 \
    -max_len=4096 -artifact_prefix="$work/" -print_final_stats=1 "$@" "$work/corpus" "fuzz/corpus/$target"
