#!/usr/bin/env bash
# Accuracy where dense methods fail: hard synthetic cases (vorlithsynth -H 1:
# sliding along the chest wall and the fissures, emphysema, patchy
# ventilation, low-dose exhale noise) registered by vorlith + vorlithwarp
# (default), vorlith --accurate + vorlithwarp --accurate, and a standard lung
# B-spline registration with elastix (the comparison of bench/run_programs.sh),
# on the same cases and CPUs. Every result is scored per landmark by one
# routine: overall, within 5 mm of a sliding surface (near; split by the
# nearest one, chest wall or fissure) and beyond (far), with the Jacobian
# inside the lung mask. Prints a markdown table on standard
# output; progress goes to standard error, files to the output folder.
#
# Tuning cases are seed 101; the cases kept aside (the default) are seed 202,
# never used to choose anything in --accurate.
# Easy cases (smooth motion, vorlithsynth without -H) are scored the same
# way, overall only.
# With -l, --accurate runs a second time with the phantom's lobes as the mask
# (labels 1 to 4, bench/branch_error --lobes): what a user with a lobe
# segmentation gets.
# Usage: bench/accuracy.sh [-C "cases"] [-E "cases"] [-s "seeds"] [-c cpus] [-T threads] [-o folder] [-S vorlithscore] [-l]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

usage() {
    echo "Usage: $0 [-C \"cases\"] [-E \"cases\"] [-s \"seeds\"] [-c cpus] [-T threads] [-o folder] [-S vorlithscore] [-l]" >&2
    echo "  -C hard case geometries (default \"1 2 6 9\"), -E easy ones (default \"1\"; \"\" for none)," >&2
    echo "  -s seeds (default \"202\", kept aside; 101 is for tuning)" >&2
    echo "  -c run every command on the first N CPUs only (taskset), -T worker threads (default: the CPUs of -c, else all)" >&2
    echo "  -o folder for all files (default bench/out-accuracy); cases already made there are reused, and so" >&2
    echo "     is an elastix reference made with the same parameter file" >&2
    echo "  -S a vorlithscore that takes -D field.nii.gz (default: the built one; without -D the accurate" >&2
    echo "     path is scored from its correspondences, and a note says so)" >&2
    echo "  -l also --accurate with the phantom's lobes as the mask (labels 1 to 4)" >&2
    exit "${1:-2}"
}

cases="1 2 6 9"
easy="1"
seeds="202"
cpus=""
threads=""
out="$root/bench/out-accuracy"
scorer=""
lobes=no
while getopts "C:E:s:c:T:o:S:lh" opt; do
    case "$opt" in
    C) cases="$OPTARG" ;;
    E) easy="$OPTARG" ;;
    s) seeds="$OPTARG" ;;
    c) cpus="$OPTARG" ;;
    T) threads="$OPTARG" ;;
    o) out="$OPTARG" ;;
    S) scorer="$OPTARG" ;;
    l) lobes=yes ;;
    h) usage 0 ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
check_cpus_and_threads
for c in $cases $easy; do
    [[ "$c" =~ ^([1-9]|10)$ ]] || { echo "error: -C and -E need case numbers 1 to 10, not '$c'" >&2; exit 2; }
done
for s in $seeds; do
    [[ "$s" =~ ^[0-9]+$ ]] || { echo "error: -s needs whole numbers, not '$s'" >&2; exit 2; }
done

progress() { echo "[accuracy] $*" >&2; }
set_pin

bin="$root/build"
require_built "$bin" vorlithsynth vorlithprep vorlithmask vorlith vorlithwarp vorlithscore branch_error
[ -n "$scorer" ] || scorer="$bin/vorlithscore"
notes=()
score_field=no
if "$scorer" --help 2>/dev/null | grep -q -- '^  -D '; then
    score_field=yes
else
    notes+=("$scorer takes no -D: --accurate is scored from its correspondences through the default spline, not from the field vorlithwarp --accurate writes.")
fi
have_elastix=no
if command -v elastix >/dev/null 2>&1 && command -v transformix >/dev/null 2>&1; then
    have_elastix=yes
else
    notes+=("elastix and transformix not found (Debian package elastix): the reference is left out.")
fi
T=(-T "$threads")
mkdir -p "$out"
out="$(cd "$out" && pwd)"

# timed LOG COMMAND...: standard output in LOG.out, error in LOG.err, wall seconds in LOG.time.
timed() {
    local log="$1"
    shift
    progress "$*"
    local start end status=0
    start=$(date +%s%N)
    "${pin[@]}" "$@" >"$log.out" 2>"$log.err" || status=$?
    end=$(date +%s%N)
    echo "$(((end - start) / 1000000))" | awk '{ printf "%.2f\n", $1 / 1000 }' >"$log.time"
    if [ "$status" -ne 0 ]; then
        echo "error: '$*' failed with status $status; last lines of $log.out and $log.err:" >&2
        tail -n 5 "$log.out" "$log.err" >&2
        exit 1
    fi
}
seconds() { cat "$1.time"; }

# The landmark helper (bench/landmarks.pl): the dataset geometry and
# vorlithscore's error measure. The prepared moving volume states its own
# (stretched) voxel size, so moved points go through the moving geometry.
landmark_tool() { perl "$root/bench/landmarks.pl" "$@"; }

# moving_geometry NIFTI: "ox oy oz m00 m01 ... m22" of the volume in ITK's LPS
# from its sform (RAS), as the landmark helper reads it.
moving_geometry() { landmark_tool geometry "$1"; }

# errors_of_score CSV: "index,error_mm" from vorlithscore -o's file.
errors_of_score() { awk -F, 'NR > 1 { printf "%d,%s\n", $1, $11 }' "$1"; }

# summary ERRORS SLIDING: "mean near far near_count wall fissure wall_count
# fissure_count" (near: within 5 mm of a sliding surface; wall and fissure:
# the near ones by their nearest surface, "—" for none).
summary() {
    awk -F, 'NR == FNR { if (FNR > 1) { dist[$1] = $2; surface[$1] = $3 }; next }
        function mean(sum, count) { return count ? sprintf("%.3f", sum / count) : "—" }
        { s += $2; n++
          if (dist[$1] < 5) { sn += $2; nn++; by[surface[$1]] += $2; count[surface[$1]]++ } else { sf += $2; nf++ } }
        END { printf "%.3f %.3f %.3f %d %s %s %d %d\n", s / n, nn ? sn / nn : 0, nf ? sf / nf : 0, nn,
                     mean(by["w"], count["w"]), mean(by["f"], count["f"]), count["w"], count["f"] }' "$2" "$1"
}

# jacobian_of LOG: "min folding%" from vorlithwarp's Jacobian line.
jacobian_of() {
    perl -ne 'print "$1 $2\n" if /Jacobian determinant inside the mask.*min (\S+),.*folding (\S+)%/' "$1"
}

# jacobian_volume JAC MASK: "min folding%" of a float NIfTI inside a float mask (values >= 0.5).
jacobian_volume() {
    perl -e 'use strict; use warnings;
        open(my $j, "-|", "gzip", "-dc", $ARGV[0]) or die; open(my $m, "-|", "gzip", "-dc", $ARGV[1]) or die;
        binmode $j; binmode $m;
        my ($hj, $hm); read($j, $hj, 352) == 352 or die; read($m, $hm, 352) == 352 or die;
        my ($min, $fold, $count) = (1e30, 0, 0);
        while (1) {
            my ($bj, $bm);
            my $nj = read($j, $bj, 1 << 22); my $nm = read($m, $bm, 1 << 22);
            last unless $nj && $nm;
            my @a = unpack("f<*", $bj); my @b = unpack("f<*", $bm);
            for my $v (0 .. $#a) {
                next unless $b[$v] >= 0.5;
                $count++; $fold++ if $a[$v] <= 0; $min = $a[$v] if $a[$v] < $min;
            }
        }
        printf "%.4f %.3f\n", $min, $count ? 100 * $fold / $count : 0;' -- "$1" "$2"
}

if [ "$have_elastix" = yes ]; then
    # The lung B-spline setup of bench/run_programs.sh made fit for these cases:
    # its mutual information on 2048 samples does not move the hard cases' noisy
    # exhale scans at all (about the error before registration), so the metric
    # is normalised correlation, with a fifth, coarser level for the 25 mm of
    # motion, 1500 iterations and 4096 samples per level; final control-point
    # spacing 10 mm as there.
    cat >"$out/bspline.txt" <<'EOF'
(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 3)
(MovingImageDimension 3)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(NumberOfResolutions 5)
(ImagePyramidSchedule 16 16 16 8 8 8 4 4 4 2 2 2 1 1 1)
(Interpolator "BSplineInterpolator")
(BSplineInterpolationOrder 1)
(ResampleInterpolator "FinalBSplineInterpolator")
(FinalBSplineInterpolationOrder 3)
(Resampler "DefaultResampler")
(Transform "BSplineTransform")
(FinalGridSpacingInPhysicalUnits 10.0)
(GridSpacingSchedule 16.0 8.0 4.0 2.0 1.0)
(HowToCombineTransforms "Compose")
(AutomaticTransformInitialization "false")
(Metric "AdvancedNormalizedCorrelation")
(ErodeMask "false")
(Optimizer "AdaptiveStochasticGradientDescent")
(AutomaticParameterEstimation "true")
(ASGDParameterEstimationMethod "Original")
(MaximumNumberOfIterations 1500)
(ImageSampler "RandomCoordinate")
(NumberOfSpatialSamples 4096)
(NewSamplesEveryIteration "true")
(CheckNumberOfSamples "true")
(DefaultPixelValue -1024)
(WriteResultImage "false")
(ResultImagePixelType "float")
(ResultImageFormat "nii.gz")
(WriteTransformParametersEachIteration "false")
(WriteTransformParametersEachResolution "false")
EOF
fi

rows=()
add_row() { rows+=("| $1 | $2 | $3 | $4 | $5 | $6 | $7 | $8 | $9 | ${10} |"); }
# lattice_cell: branch_error --lattice's line (standard input) as the
# lattice cell: near (wall / fissure) / far, the far only on an easy case.
lattice_cell() {
    KIND=$kind perl -ne 'if (/^Lattice points \d+: mean \S+ mm; near \d+: (\S+) mm \(wall \d+: (\S+), fissure \d+: (\S+)\); far \d+: (\S+) mm/) {
                  print $ENV{KIND} eq "easy" ? "— / $4\n" : "$1 ($2 / $3) / $4\n"; }' | grep . || echo "—"
}
# lattice_of FIELD: the error (mm) of a voxel field at every fourth voxel
# along each axis inside the lungs against the phantom's exact motion.
lattice_of() { "$bin/branch_error" "$c" "$seed" "$hard" --lattice "$1" "$mask" 2>/dev/null | lattice_cell; }
# branch_of FIELD: the mean error (mm) of a voxel field at the phantom's
# vessel branch points inside the lungs (bench/branch_error).
branch_of() {
    "$bin/branch_error" "$c" "$seed" "$hard" "$1" "$mask" 2>/dev/null |
        perl -ne 'print "$1\n" if /^Branch points \d+: mean (\S+) mm/' | grep . || echo "—"
}
# accurate_row TAG MASK METHOD: the accurate path with MASK (vorlith's and
# vorlithwarp's -m), scored from the field the user gets when the scorer reads
# fields, as a row; the files are named by TAG.
accurate_row() {
    local tag=$1 regions=$2 method=$3 mean near far count jmin fold t_accurate
    timed "$d/vorlith_$tag" "$bin/vorlith" -F "$fixed" -M "$moving" -m "$regions" -O "$d/$tag.dat" \
        --accurate "${T[@]}"
    timed "$d/warp_$tag" "$bin/vorlithwarp" -M "$moving" -O "$d/$tag.dat" \
        -W "$d/${tag}_warped.nii.gz" -D "$d/${tag}_field.nii.gz" -F "$fixed" -m "$regions" \
        -J "$d/${tag}_jacobian.nii.gz" --accurate "${T[@]}"
    # The voxel field (without -F) is what vorlithscore -D and the branch points read.
    "${pin[@]}" "$bin/vorlithwarp" -M "$moving" -O "$d/$tag.dat" -W "$d/${tag}_warped_voxels.nii.gz" \
        -D "$d/${tag}_field_voxels.nii.gz" -m "$regions" --accurate "${T[@]}" >"$d/warp_${tag}_voxels.out" 2>&1
    if [ "$score_field" = yes ]; then
        timed "$d/score_$tag" "$scorer" -f "$data" -C "$c" -F "$fixed" -D "$d/${tag}_field_voxels.nii.gz" \
            -o "$d/${tag}_errors.csv" "${T[@]}"
    else
        timed "$d/score_$tag" "$scorer" -f "$data" -C "$c" -F "$fixed" -O "$d/$tag.dat" \
            -o "$d/${tag}_errors.csv" "${T[@]}"
    fi
    errors_of_score "$d/${tag}_errors.csv" >"$d/${tag}_errors.txt"
    read -r mean near far count wall fissure walls fissures < <(summary "$d/${tag}_errors.txt" "$sliding")
    near_far "$near" "$far" "$wall" "$fissure"
    read -r jmin fold < <(jacobian_of "$d/warp_$tag.out")
    t_accurate=$(awk -v a="$(seconds "$d/vorlith_$tag")" -v b="$(seconds "$d/warp_$tag")" \
        'BEGIN { printf "%.1f", a + b }')
    add_row "" "$method" "$mean" "$near" "$far" "$(branch_of "$d/${tag}_field_voxels.nii.gz")" \
        "$(lattice_of "$d/${tag}_field_voxels.nii.gz")" "$jmin" "$fold" \
        "$t_accurate ($(awk -v a="$t_accurate" -v b="$t_default" 'BEGIN { printf "%.2f", a / b }')×)"
}
# near_far NEAR FAR WALL FISSURE: sets the near cell (with the chest wall's
# and the fissures' share) and the far one; none on an easy case.
near_far() {
    if [ "$kind" = easy ]; then
        near="—" far="—"
    else
        near="$1 ($3 / $4)" far=$2
    fi
}
entries=()
for c in $cases; do entries+=("hard:$c"); done
for c in $easy; do entries+=("easy:$c"); done
for seed in $seeds; do
    for entry in "${entries[@]}"; do
        kind="${entry%%:*}" c="${entry#*:}"
        if [ "$kind" = hard ]; then
            d="$out/case$c-seed$seed" hard=1 label="case $c, seed $seed"
        else
            d="$out/case$c-seed$seed-easy" hard=0 label="easy case $c, seed $seed"
        fi
        data="$d/data"
        mkdir -p "$data"
        fixed="$d/fixed.nii.gz" moving="$d/moving.nii.gz" mask="$d/mask.nii.gz"
        sliding="$data/copd${c}_300_sliding.csv"
        if [ ! -s "$sliding" ] || [ ! -s "$mask" ]; then
            timed "$d/synth" "$bin/vorlithsynth" -f "$data" -C "$c" -s "$seed" -H "$hard" "${T[@]}"
            # Smooth motion has no sliding surface: every landmark counts as far.
            [ "$hard" = 1 ] || { echo "landmark,distance_mm,surface"; seq 1 300 | sed 's/$/,1000,-/'; } >"$sliding"
            timed "$d/prep" "$bin/vorlithprep" -f "$data" -C "$c" -F "$fixed" -M "$moving" "${T[@]}"
            timed "$d/mask" "$bin/vorlithmask" -F "$fixed" -O "$mask" "${T[@]}"
        fi
        # Correspondences of zero motion: the error before registration, and the
        # check of the landmark helper against vorlithscore.
        perl -e 'print pack("f<*", map { (($_ & 1) * 40 + 5, ($_ & 2) * 20 + 5, ($_ & 4) * 6 + 5) x 2 } 0 .. 7)' >"$d/zero.dat"
        "$scorer" -f "$data" -C "$c" -F "$fixed" -O "$d/zero.dat" "${T[@]}" >"$d/score_zero.out" 2>&1

        # Default path: the correspondences scored as they are. Both paths' timed
        # warps write the same outputs (warped volume, field, Jacobian).
        timed "$d/vorlith" "$bin/vorlith" -F "$fixed" -M "$moving" -m "$mask" -O "$d/default.dat" "${T[@]}"
        timed "$d/warp" "$bin/vorlithwarp" -M "$moving" -O "$d/default.dat" -W "$d/default_warped.nii.gz" \
            -D "$d/default_field.nii.gz" -F "$fixed" -m "$mask" -J "$d/default_jacobian.nii.gz" "${T[@]}"
        timed "$d/score" "$scorer" -f "$data" -C "$c" -F "$fixed" -O "$d/default.dat" -o "$d/default_errors.csv" "${T[@]}"
        errors_of_score "$d/default_errors.csv" >"$d/default_errors.txt"
        read -r mean near far count wall fissure walls fissures < <(summary "$d/default_errors.txt" "$sliding")
        near_far "$near" "$far" "$wall" "$fissure"
        if [ "$kind" = hard ]; then
            row_label="$label ($count near: $walls wall, $fissures fissure)"
        else
            row_label="$label (smooth motion)"
        fi
        read -r jmin fold < <(jacobian_of "$d/warp.out")
        t_default=$(awk -v a="$(seconds "$d/vorlith")" -v b="$(seconds "$d/warp")" 'BEGIN { printf "%.1f", a + b }')
        "${pin[@]}" "$bin/vorlithwarp" -M "$moving" -O "$d/default.dat" -W "$d/default_warped_voxels.nii.gz" \
            -D "$d/default_field_voxels.nii.gz" "${T[@]}" >"$d/warp_default_voxels.out" 2>&1
        add_row "$row_label" "vorlith default" "$mean" "$near" "$far" "$(branch_of "$d/default_field_voxels.nii.gz")" \
            "$(lattice_of "$d/default_field_voxels.nii.gz")" "$jmin" "$fold" "$t_default"

        accurate_row accurate "$mask" "vorlith --accurate"
        if [ "$lobes" = yes ]; then
            "$bin/branch_error" "$c" "$seed" "$hard" --lobes "$d/lobes.nii.gz" "$mask" >"$d/lobes.out" 2>&1
            accurate_row accurate_lobes "$d/lobes.nii.gz" "vorlith --accurate, lobe mask"
        fi

        if [ "$have_elastix" = yes ]; then
            el="$d/elastix"
            mkdir -p "$el/register" "$el/grid" "$el/landmarks" "$el/jacobian"
            tp="$el/register/TransformParameters.0.txt"
            # A reference made with this very parameter file is reused with its times.
            if [ -s "$tp" ] && [ -s "$el/jacobian/spatialJacobian.nii.gz" ] && [ -s "$el/elastix.time" ] &&
                [ -s "$el/transformix.time" ] && cmp -s "$out/bspline.txt" "$el/bspline.txt"; then
                progress "elastix of $label: reusing $el"
            else
                timed "$el/elastix" elastix -f "$fixed" -m "$moving" -fMask "$mask" -p "$out/bspline.txt" \
                    -out "$el/register" -threads "$threads"
                timed "$el/transformix" transformix -jac all -tp "$tp" -out "$el/jacobian" -threads "$threads"
                cp "$out/bspline.txt" "$el/bspline.txt"
            fi
            printf 'index\n4\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n' >"$el/grid/points.txt"
            transformix -def "$el/grid/points.txt" -tp "$tp" -out "$el/grid" >"$el/grid/stdout.txt" 2>&1
            geometry=$(perl -ne 'push @p, [$1, $2, $3] if /InputPoint = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\]/;
                END { die "no points\n" unless @p == 4;
                      print join(" ", @{$p[0]}, map { my $r = $_; map { $p[$_][$r] - $p[0][$r] } 1 .. 3 } 0 .. 2), "\n"; }' \
                "$el/grid/outputpoints.txt")
            landmark_tool points "$c" "$data" "$geometry" >"$el/landmarks.txt"
            transformix -def "$el/landmarks.txt" -tp "$tp" -out "$el/landmarks" >"$el/landmarks/stdout.txt" 2>&1
            # The perl measure must reproduce vorlithscore on the zero field.
            perl_zero=$(landmark_tool tre "$c" "$data" "0 0 0 1 0 0 0 1 0 0 0 1" zero)
            zero_score=$(grep -o 'Average TRE.*' "$d/score_zero.out" |
                perl -ne 'print "$1 $2 $3\n" if /: ([\d.]+) mm, median: ([\d.]+) mm, maximum: ([\d.]+) mm/')
            [ "$perl_zero" = "$zero_score" ] ||
                notes+=("WARNING: case $c seed $seed: the landmark helper gives '$perl_zero' on the zero field, vorlithscore '$zero_score'; elastix's errors are not comparable.")
            landmark_tool errors "$c" "$data" "$geometry" "$el/landmarks/outputpoints.txt" \
                "$(moving_geometry "$moving")" >"$d/elastix_errors.txt"
            read -r mean near far count wall fissure walls fissures < <(summary "$d/elastix_errors.txt" "$sliding")
            near_far "$near" "$far" "$wall" "$fissure"
            # The branch points through the same transform: fixed voxels to
            # physical points, transformix, moving voxels.
            mkdir -p "$el/branch"
            el_branch="—"
            if "$bin/branch_error" "$c" "$seed" "$hard" --points "$el/branch/fixed.txt" "$mask" >/dev/null 2>&1; then
                landmark_tool voxelpoints "$geometry" <"$el/branch/fixed.txt" >"$el/branch/points.txt"
                transformix -def "$el/branch/points.txt" -tp "$tp" -out "$el/branch" >"$el/branch/stdout.txt" 2>&1
                landmark_tool movedvoxels "$(moving_geometry "$moving")" "$el/branch/outputpoints.txt" \
                    >"$el/branch/moved.txt"
                el_branch=$("$bin/branch_error" "$c" "$seed" "$hard" --moved "$el/branch/moved.txt" "$mask" 2>/dev/null |
                    perl -ne 'print "$1\n" if /^Branch points \d+: mean (\S+) mm/' | grep . || echo "—")
            fi
            mkdir -p "$el/lattice"
            el_lattice="—"
            if "$bin/branch_error" "$c" "$seed" "$hard" --lattice --points "$el/lattice/fixed.txt" "$mask" \
                >/dev/null 2>&1; then
                landmark_tool voxelpoints "$geometry" <"$el/lattice/fixed.txt" >"$el/lattice/points.txt"
                transformix -def "$el/lattice/points.txt" -tp "$tp" -out "$el/lattice" >"$el/lattice/stdout.txt" 2>&1
                landmark_tool movedvoxels "$(moving_geometry "$moving")" "$el/lattice/outputpoints.txt" \
                    >"$el/lattice/moved.txt"
                el_lattice=$("$bin/branch_error" "$c" "$seed" "$hard" --lattice --moved "$el/lattice/moved.txt" \
                    "$mask" 2>/dev/null | lattice_cell)
            fi
            read -r jmin fold < <(jacobian_volume "$el/jacobian/spatialJacobian.nii.gz" "$mask")
            t_el=$(awk -v a="$(seconds "$el/elastix")" -v b="$(seconds "$el/transformix")" 'BEGIN { printf "%.1f", a + b }')
            add_row "" "elastix B-spline (reference)" "$mean" "$near" "$far" "$el_branch" "$el_lattice" "$jmin" "$fold" \
                "$t_el"
        fi
    done
done

echo "Hard cases (vorlithsynth -H 1) and easy ones (smooth motion), $threads threads${cpus:+ on $cpus CPUs}; mean landmark error in mm; near: within 5 mm of the chest wall or a fissure (in brackets those nearest the wall / a fissure); branch points: the mean error at the phantom's vessel branch points in the lungs (vorlith's voxel fields; elastix through transformix); lattice: the mean error at every fourth voxel along each axis inside the lungs, near (wall / fissure) / far as for the landmarks; files in $out"
echo
echo "| case | method | mean | near (wall / fissure) | far | branch points | lattice: near (wall / fissure) / far | min Jacobian | folding % | time (s) |"
echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
for n in "${notes[@]}"; do
    echo
    echo "Note: $n"
done
