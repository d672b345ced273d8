#!/usr/bin/env bash
# Writes correspondences on a 4 x 4 x 4 grid over a prepared fixed volume,
# every one displaced by the same (di, dj, dk) voxels (default 0 0 0: scoring
# them gives the misalignment before registration).
# Usage: scripts/grid_correspondences.sh fixed.nii.gz output.dat [di dj dk]
set -euo pipefail
fixed="$1" target="$2" di="${3:-0}" dj="${4:-0}" dk="${5:-0}"
dims=$({ gzip -dc "$fixed" || true; } | head -c 48 | od -An -t d2 -j 42 -N 6)
# shellcheck disable=SC2086
perl -e 'my ($di, $dj, $dk, $m, $n, $o) = @ARGV; my @r;
         for my $k (0..3) { for my $j (0..3) { for my $i (0..3) {
             my @p = (int(($m - 1) * (0.1 + 0.8 * $i / 3)), int(($n - 1) * (0.1 + 0.8 * $j / 3)),
                      int(($o - 1) * (0.1 + 0.8 * $k / 3)));
             push @r, @p, $p[0] + $di, $p[1] + $dj, $p[2] + $dk; } } }
         print pack("f<*", @r);' -- "$di" "$dj" "$dk" $dims > "$target"
