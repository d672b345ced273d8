#!/usr/bin/env bash
# The built-in example: sets up and builds, generates a synthetic lung CT case
# in the dataset's raw format, and runs every program on it. Files go to
# example/ (or the folder given as the first argument).
# Usage: scripts/example.sh [folder] [case] [seed]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$(mkdir -p "${1:-$root/example}" && cd "${1:-$root/example}" && pwd)"
case_number="${2:-1}"
seed="${3:-1}"
"$root/scripts/setup.sh"
bin="$root/build"

declare -a step_names step_times
# Runs one step, printing its output and keeping it in folder/<log>.log, and
# records its wall time.
step() {
    local name="$1" log="$2"
    shift 2
    echo "--- $name: $*"
    local start end
    start=$(date +%s%N)
    "$@" | tee "$out/$log.log"
    end=$(date +%s%N)
    step_names+=("$name")
    step_times+=("$(( (end - start) / 1000000 ))")
}

data="$out/data"
mkdir -p "$data"
step "generate case" generate "$bin/vorlithsynth" -f "$data" -C "$case_number" -s "$seed"
step "prepare volumes" prepare "$bin/vorlithprep" -f "$data" -C "$case_number" -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz"
step "lung mask" mask "$bin/vorlithmask" -F "$out/fixed.nii.gz" -O "$out/mask.nii.gz"
"$root/scripts/grid_correspondences.sh" "$out/fixed.nii.gz" "$out/identity.dat"
step "initial TRE" initial_tre "$bin/vorlithscore" -f "$data" -C "$case_number" -F "$out/fixed.nii.gz" \
    -O "$out/identity.dat" -o "$out/tre_before.csv"
step "register" register "$bin/vorlith" -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz" -m "$out/mask.nii.gz" \
    -O "$out/correspondences.dat"
step "warp" warp "$bin/vorlithwarp" -M "$out/moving.nii.gz" -O "$out/correspondences.dat" -W "$out/warped.nii.gz" \
    -F "$out/fixed.nii.gz" -m "$out/mask.nii.gz" -J "$out/jacobian.nii.gz"
step "TRE" final_tre "$bin/vorlithscore" -f "$data" -C "$case_number" -F "$out/fixed.nii.gz" \
    -O "$out/correspondences.dat" -o "$out/tre.csv"
step "picture" picture "$bin/vorlithview" -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz" -W "$out/warped.nii.gz" \
    -m "$out/mask.nii.gz" -P "$out/example.png" -f "$data" -C "$case_number" -O "$out/correspondences.dat" \
    -E "$out/tre.csv" -J "$out/jacobian.nii.gz"
step "error plot" errors "$bin/vorlitherrors" -E "$out/tre.csv" -B "$out/tre_before.csv" -P "$out/errors.png"

echo
echo "=== built-in example, case $case_number, files in $out"
echo "before registration: $(grep 'Average TRE' "$out/initial_tre.log")"
echo "after registration:  $(grep 'Average TRE' "$out/final_tre.log")"
for i in "${!step_names[@]}"; do
    ms=${step_times[$i]}
    printf '%-16s %6d.%01d s\n' "${step_names[$i]}" $((ms / 1000)) $((ms % 1000 / 100))
done
