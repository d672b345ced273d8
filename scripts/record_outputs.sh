#!/usr/bin/env bash
# Records what every program writes (files and standard output, timings
# removed) on the built-in example and two small synthetic pairs, at -T 1 and
# -T 4, as one checksum per line. Two recordings of the same program compare
# with diff; a restructuring of the code must leave them equal.
# Usage: scripts/record_outputs.sh bin_folder work_folder > recording.txt
set -euo pipefail
bin="$(cd "$1" && pwd)"
scripts="$(cd "$(dirname "$0")" && pwd)"
work="$(mkdir -p "$2" && cd "$2" && pwd)"

# Standard output without the wall-clock figures, which vary from run to run.
# and with the run's own folder named OUT.
untimed() { sed -E "s/[0-9]+\.[0-9]+ secs/# secs/g; s/in [0-9]+\.[0-9]+ s/in # s/g; s|$work/T[0-9]+|OUT|g"; }


run() {  # name, command...: records the command's untimed standard output and status
    local name="$1"
    shift
    local status=0
    "$@" > "$out/$name.stdout" 2> /dev/null || status=$?
    untimed < "$out/$name.stdout" > "$out/$name.out"
    rm "$out/$name.stdout"
    echo "$status" > "$out/$name.status"
}

# A file's checksum; gzip streams are compared uncompressed, PNG as written.
digest() {
    case "$1" in
        *.gz) gzip -dc "$1" | sha256sum | cut -c1-64 ;;
        *) sha256sum < "$1" | cut -c1-64 ;;
    esac
}

for threads in 1 4; do
    out="$work/T$threads/example"
    mkdir -p "$out/data"
    T=(-T "$threads")
    run synth "$bin/vorlithsynth" -f "$out/data" -C 1 -s 1 "${T[@]}"
    run prep "$bin/vorlithprep" -f "$out/data" -C 1 -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz" "${T[@]}"
    run mask "$bin/vorlithmask" -F "$out/fixed.nii.gz" -O "$out/mask.nii.gz" "${T[@]}"
    "$scripts/grid_correspondences.sh" "$out/fixed.nii.gz" "$out/identity.dat"
    run score0 "$bin/vorlithscore" -f "$out/data" -C 1 -F "$out/fixed.nii.gz" -O "$out/identity.dat" "${T[@]}"
    run register "$bin/vorlith" -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz" -m "$out/mask.nii.gz" \
        -O "$out/correspondences.dat" "${T[@]}"
    run warp "$bin/vorlithwarp" -M "$out/moving.nii.gz" -O "$out/correspondences.dat" -W "$out/warped.nii.gz" \
        -D "$out/field.nii.gz" -J "$out/jacobian.nii.gz" "${T[@]}"
    run score "$bin/vorlithscore" -f "$out/data" -C 1 -F "$out/fixed.nii.gz" -O "$out/correspondences.dat" "${T[@]}"
    run view "$bin/vorlithview" -F "$out/fixed.nii.gz" -M "$out/moving.nii.gz" -W "$out/warped.nii.gz" \
        -m "$out/mask.nii.gz" -P "$out/view.png" -f "$out/data" -C 1 -O "$out/correspondences.dat" "${T[@]}"

    # Two small prepared pairs: another geometry and seed, and other options.
    for pair in "2 3 2 16x8" "6 5 2.5 12x6"; do
        set -- $pair
        out="$work/T$threads/pair$1"
        mkdir -p "$out"
        run synth "$bin/vorlithsynth" -P "$out/p" -C "$1" -s "$2" -Z "$3" "${T[@]}"
        run mask "$bin/vorlithmask" -F "$out/p_fixed.nii.gz" -O "$out/mask.nii.gz" "${T[@]}"
        run register "$bin/vorlith" -F "$out/p_fixed.nii.gz" -M "$out/p_moving.nii.gz" -m "$out/mask.nii.gz" \
            -O "$out/correspondences.dat" -L "$4" -a 1.5 "${T[@]}"
        run warp "$bin/vorlithwarp" -M "$out/p_moving.nii.gz" -O "$out/correspondences.dat" \
            -W "$out/warped.nii.gz" -D "$out/field.nii.gz" -J "$out/jacobian.nii.gz" "${T[@]}"
        run view "$bin/vorlithview" -F "$out/p_fixed.nii.gz" -M "$out/p_moving.nii.gz" -W "$out/warped.nii.gz" \
            -P "$out/view.png" -c 8 "${T[@]}"
    done
done

cd "$work"
find . -type f ! -name '*.log' | LC_ALL=C sort | while read -r f; do
    echo "$(digest "$f")  $f"
done
