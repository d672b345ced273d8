#!/usr/bin/env bash
# Times every program of the built-in example on one synthetic lung CT case and,
# when elastix and transformix are installed, a standard lung B-spline
# registration with elastix on the same prepared volumes. Prints one markdown
# table on standard output (progress goes to standard error); every file goes to
# the output folder.
# Usage: bench/run_programs.sh [-c cpus] [-T threads] [-C case] [-s seed] [-o folder]
# (VORLITH_BENCH_NO_ELASTIX=1 leaves the elastix rows out.)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

usage() {
    echo "Usage: $0 [-c cpus] [-T threads] [-C case] [-s seed] [-o folder]" >&2
    echo "  -c run every command on the first N CPUs only (taskset -c 0-(N-1); default: all)" >&2
    echo "  -T worker threads for every program and for elastix (default: the CPUs of -c, else all)" >&2
    echo "  -C case number 1 to 10 (default 1), -s seed of the synthetic case (default 1)" >&2
    echo "  -o folder for all files (default bench/out)" >&2
    exit "${1:-2}"
}

threads=""
cpus=""
case_number=1
seed=1
out="$root/bench/out"
while getopts "c:T:C:s:o:h" opt; do
    case "$opt" in
    c) cpus="$OPTARG" ;;
    T) threads="$OPTARG" ;;
    C) case_number="$OPTARG" ;;
    s) seed="$OPTARG" ;;
    o) out="$OPTARG" ;;
    h) usage 0 ;;
    *) usage ;;
    esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || usage
check_cpus_and_threads
[[ "$case_number" =~ ^([1-9]|10)$ ]] || { echo "error: -C needs a case number 1 to 10, not '$case_number'" >&2; exit 2; }
[[ "$seed" =~ ^[0-9]+$ ]] || { echo "error: -s needs a whole number, not '$seed'" >&2; exit 2; }

progress() { echo "[bench] $*" >&2; }

# Every timed command runs confined to the CPUs of -c, as on a shared machine.
set_pin

if [ ! -d "$root/build" ]; then
    progress "build/ missing: running scripts/setup.sh"
    "$root/scripts/setup.sh" >&2
fi
bin="$root/build"
require_built "$bin" vorlithsynth vorlithprep vorlithmask vorlith vorlithwarp vorlithscore

mkdir -p "$out"
out="$(cd "$out" && pwd)"
data="$out/data"
mkdir -p "$data"
notes=()

# Wall time and peak resident set of one command: GNU time where it exists,
# otherwise the wall clock and the VmHWM of /proc sampled until it ends.
if /usr/bin/time -f '%e %M' -o /dev/null true 2>/dev/null; then
    meter=gnu
elif [ -r /proc/self/status ]; then
    meter=proc
    notes+=("No GNU time: wall time from the shell clock, peak memory from /proc VmHWM sampled every 50 ms.")
else
    meter=none
    notes+=("No GNU time and no /proc: peak memory not measured.")
fi

# timed NAME LOG COMMAND...: runs COMMAND with its standard output in LOG.out and
# standard error in LOG.err, and writes "wall_seconds peak_kib" to LOG.time.
timed() {
    local name="$1" log="$out/$2"
    shift 2
    progress "$name: $*"
    local status=0
    case "$meter" in
    gnu)
        /usr/bin/time -f '%e %M' -o "$log.time" "${pin[@]}" "$@" >"$log.out" 2>"$log.err" || status=$?
        ;;
    proc)
        local start end pid peak=0 hwm
        start=$(date +%s%N)
        "${pin[@]}" "$@" >"$log.out" 2>"$log.err" &
        pid=$!
        while kill -0 "$pid" 2>/dev/null; do
            hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
            [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
            sleep 0.05
        done
        wait "$pid" || status=$?
        end=$(date +%s%N)
        printf '%d.%02d %d\n' $(((end - start) / 1000000000)) $(((end - start) / 10000000 % 100)) "$peak" >"$log.time"
        ;;
    *)
        local start end
        start=$(date +%s%N)
        "${pin[@]}" "$@" >"$log.out" 2>"$log.err" || status=$?
        end=$(date +%s%N)
        printf '%d.%02d -\n' $(((end - start) / 1000000000)) $(((end - start) / 10000000 % 100)) >"$log.time"
        ;;
    esac
    if [ "$status" -ne 0 ]; then
        echo "error: $name failed with status $status; last lines of $log.out and $log.err:" >&2
        tail -n 5 "$log.out" "$log.err" >&2
        exit 1
    fi
}

# The landmark helper (bench/landmarks.pl): the dataset geometry and the error
# measure of vorlithscore redone in perl; its modes are listed there.
landmark_tool() { perl "$root/bench/landmarks.pl" "$@"; }

# stage_rows LOG PREFIX: "label<TAB>seconds" for every timing line a program
# printed; vorlith's lines get their level, elastix's and transformix's their
# own wording.
stage_rows() {
    perl -ne '
        BEGIN { $level = 0; $prefix = shift @ARGV; $vorlith = $prefix eq "vorlith"; }
        chomp; s/\r//g;
        $level = 1 if /^refinement stage/;
        if (/^(.*?)\s*(?:in\s+)?(\d+\.\d+) secs\.?$/) {
            my ($label, $t) = ($1, $2);
            $label = "level $level: $label" if $vorlith && $label !~ /^Total/;
            print "$label\t$t\n";
        } elsif (/^(Time spent .*?):\s*([\d.]+)\s*(m?s)\.?$/) {
            print "$1\t", ($3 eq "ms" ? sprintf("%.2f", $2 / 1000) : $2), "\n";
        } elsif (/^\s*(Reading input image|Transforming points|Resampling)\b.*?took\s+([\d.]+)\s*s/) {
            print "$1\t$2\n";
        } elsif (/^Total time elapsed:\s*(?:(\d+)m)?([\d.]+)s/) {
            print "Total time elapsed\t", sprintf("%.1f", ($1 // 0) * 60 + $2), "\n";
        }' "$2" "$1"
}

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 | $5 |"); }
wall_of() { cut -d' ' -f1 "$out/$1.time"; }
mem_of() {
    local k
    k=$(cut -d' ' -f2 "$out/$1.time")
    if [[ "$k" =~ ^[0-9]+$ ]] && [ "$k" -gt 0 ]; then perl -e 'printf "%.0f", $ARGV[0] / 1024' -- "$k"; else echo "-"; fi
}
# program_rows NAME LOG [STAGE_PREFIX]: the program's own row and its timing lines.
program_rows() {
    local name="$1" log="$2" prefix="${3:-$1}"
    row "**$name**" "" "$(wall_of "$log")" "$(mem_of "$log")" ""
    local label t
    while IFS=$'\t' read -r label t; do
        row "&nbsp;&nbsp;$label" "$t" "" "" ""
    done < <(stage_rows "$out/$log.out" "$prefix")
}
tre_of_file() { grep -o 'Average TRE.*' "$1" | perl -ne 'print "$1 $2 $3\n" if /: ([\d.]+) mm, median: ([\d.]+) mm, maximum: ([\d.]+) mm/'; }
tre_of() { tre_of_file "$out/$1.out"; }
tre_text() { set -- $1; echo "mean $1 mm, median $2 mm, max $3 mm"; }
ratio() { perl -e 'my ($a, $b) = @ARGV; print(($b > 0 && $a =~ /^[\d.]+$/) ? sprintf("%.2f", $a / $b) : "-")' -- "$1" "$2"; }

progress "case $case_number, seed $seed, $threads threads, files in $out"
T=(-T "$threads")
fixed="$out/fixed.nii.gz" moving="$out/moving.nii.gz" mask="$out/mask.nii.gz"
timed vorlithsynth synth "$bin/vorlithsynth" -f "$data" -C "$case_number" -s "$seed" "${T[@]}"
timed vorlithprep prep "$bin/vorlithprep" -f "$data" -C "$case_number" -F "$fixed" -M "$moving" "${T[@]}"
timed vorlithmask mask "$bin/vorlithmask" -F "$fixed" -O "$mask" "${T[@]}"
"$root/scripts/grid_correspondences.sh" "$fixed" "$out/identity.dat" 0 0 0
timed "vorlithscore (initial)" score_initial "$bin/vorlithscore" -f "$data" -C "$case_number" -F "$fixed" \
    -O "$out/identity.dat" "${T[@]}"
timed vorlith vorlith "$bin/vorlith" -F "$fixed" -M "$moving" -m "$mask" -O "$out/correspondences.dat" "${T[@]}"
timed vorlithwarp vorlithwarp "$bin/vorlithwarp" -M "$moving" -O "$out/correspondences.dat" -W "$out/warped.nii.gz" "${T[@]}"
timed "vorlithscore (final)" score_final "$bin/vorlithscore" -f "$data" -C "$case_number" -F "$fixed" \
    -O "$out/correspondences.dat" "${T[@]}"

initial_tre=$(tre_of score_initial)
final_tre=$(tre_of score_final)
[ -n "$initial_tre" ] && [ -n "$final_tre" ] || { echo "error: vorlithscore printed no TRE line" >&2; exit 1; }

# The perl error measure must reproduce vorlithscore on the zero field.
perl_zero=$(landmark_tool tre "$case_number" "$data" "0 0 0 1 0 0 0 1 0 0 0 1" zero)
if [ "$perl_zero" != "$initial_tre" ]; then
    echo "error: the landmark helper gives '$perl_zero' on the zero field, vorlithscore '$initial_tre'" >&2
    exit 1
fi
progress "landmark helper matches vorlithscore on the zero field: $perl_zero"

program_rows vorlithsynth synth
program_rows vorlithprep prep
program_rows vorlithmask mask
program_rows "vorlithscore (initial)" score_initial vorlithscore
program_rows vorlith vorlith
program_rows vorlithwarp vorlithwarp
program_rows "vorlithscore (final)" score_final vorlithscore
row "TRE before registration" "" "" "" "$(tre_text "$initial_tre")"
row "TRE after vorlith" "" "" "" "$(tre_text "$final_tre")"

have_elastix=no
if [ -n "${VORLITH_BENCH_NO_ELASTIX:-}" ]; then
    notes+=("elastix left out (VORLITH_BENCH_NO_ELASTIX is set).")
elif command -v elastix >/dev/null 2>&1 && command -v transformix >/dev/null 2>&1; then
    have_elastix=yes
else
    notes+=("elastix and transformix not found (Debian package elastix): their rows are left out.")
fi

if [ "$have_elastix" = yes ]; then
    el="$out/elastix"
    mkdir -p "$el"
    # A standard lung B-spline registration: four-level smoothing pyramid, Mattes
    # mutual information on random samples inside the lung mask, adaptive
    # stochastic gradient descent, final control-point spacing 10 mm.
    cat >"$el/bspline.txt" <<'EOF'
(FixedInternalImagePixelType "float")
(MovingInternalImagePixelType "float")
(FixedImageDimension 3)
(MovingImageDimension 3)
(UseDirectionCosines "true")
(Registration "MultiResolutionRegistration")
(FixedImagePyramid "FixedSmoothingImagePyramid")
(MovingImagePyramid "MovingSmoothingImagePyramid")
(NumberOfResolutions 4)
(ImagePyramidSchedule 8 8 8 4 4 4 2 2 2 1 1 1)
(Interpolator "BSplineInterpolator")
(BSplineInterpolationOrder 1)
(ResampleInterpolator "FinalBSplineInterpolator")
(FinalBSplineInterpolationOrder 3)
(Resampler "DefaultResampler")
(Transform "BSplineTransform")
(FinalGridSpacingInPhysicalUnits 10.0)
(GridSpacingSchedule 8.0 4.0 2.0 1.0)
(HowToCombineTransforms "Compose")
(AutomaticTransformInitialization "false")
(Metric "AdvancedMattesMutualInformation")
(NumberOfHistogramBins 32)
(ErodeMask "false")
(Optimizer "AdaptiveStochasticGradientDescent")
(AutomaticParameterEstimation "true")
(ASGDParameterEstimationMethod "Original")
(MaximumNumberOfIterations 500)
(ImageSampler "RandomCoordinate")
(NumberOfSpatialSamples 2048)
(NewSamplesEveryIteration "true")
(CheckNumberOfSamples "true")
(DefaultPixelValue -1024)
(WriteResultImage "false")
(ResultImagePixelType "float")
(ResultImageFormat "nii.gz")
(WriteTransformParametersEachIteration "false")
(WriteTransformParametersEachResolution "false")
EOF
    mkdir -p "$el/register" "$el/field" "$el/grid" "$el/landmarks" "$el/zero" "$el/shift"
    timed elastix elastix elastix -f "$fixed" -m "$moving" -fMask "$mask" -p "$el/bspline.txt" -out "$el/register" \
        -threads "$threads"
    tp="$el/register/TransformParameters.0.txt"
    timed "transformix -in moving -def all" transformix_all transformix -in "$moving" -def all -tp "$tp" -out "$el/field" \
        -threads "$threads"

    # Where ITK puts our voxels: transformix reports the physical point of the
    # origin voxel and of its three neighbours.
    printf 'index\n4\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n' >"$el/grid/points.txt"
    transformix -def "$el/grid/points.txt" -tp "$tp" -out "$el/grid" >"$el/grid/stdout.txt" 2>&1
    geometry=$(perl -ne 'push @p, [$1, $2, $3] if /InputPoint = \[\s*(\S+)\s+(\S+)\s+(\S+)\s*\]/;
        END { die "no points\n" unless @p == 4;
              print join(" ", @{$p[0]}, map { my $r = $_; map { $p[$_][$r] - $p[0][$r] } 1 .. 3 } 0 .. 2), "\n"; }' \
        "$el/grid/outputpoints.txt")
    progress "index to physical (origin, then matrix rows): $geometry"
    landmark_tool points "$case_number" "$data" "$geometry" >"$el/landmarks.txt"

    timed "transformix (landmarks)" transformix_points transformix -def "$el/landmarks.txt" -tp "$tp" \
        -out "$el/landmarks" -threads "$threads"
    # The prepared exhale volume states its own (stretched) voxel size: moved
    # points become moving voxels through its geometry.
    moving_geometry=$(landmark_tool geometry "$moving")
    progress "moving index to physical: $moving_geometry"
    elastix_tre=$(landmark_tool tre "$case_number" "$data" "$geometry" "$el/landmarks/outputpoints.txt" \
        "$moving_geometry")

    # Checks of the landmark path through transformix: a zero and a (1, 2, 3)
    # mm translation must give what vorlithscore gives for correspondences
    # of the same physical maps.
    translation() {
        {
            echo '(Transform "TranslationTransform")'
            echo '(NumberOfParameters 3)'
            echo "(TransformParameters $1)"
            echo '(InitialTransformParametersFileName "NoInitialTransform")'
            echo '(HowToCombineTransforms "Compose")'
            grep -E '^\((FixedImageDimension|MovingImageDimension|FixedInternalImagePixelType|MovingInternalImagePixelType|Size|Index|Spacing|Origin|Direction|UseDirectionCosines) ' "$tp"
            echo '(ResampleInterpolator "FinalBSplineInterpolator")'
            echo '(FinalBSplineInterpolationOrder 1)'
            echo '(Resampler "DefaultResampler")'
            echo '(DefaultPixelValue 0)'
        } >"$2"
    }
    # physical_check NAME "tx ty tz": the translation through transformix and
    # through vorlithscore; sets check_tre, check_score.
    physical_check() {
        translation "$2" "$el/$1/TransformParameters.txt"
        transformix -def "$el/landmarks.txt" -tp "$el/$1/TransformParameters.txt" -out "$el/$1" \
            >"$el/$1/stdout.txt" 2>&1
        check_tre=$(landmark_tool tre "$case_number" "$data" "$geometry" "$el/$1/outputpoints.txt" "$moving_geometry")
        landmark_tool grid "$fixed" "$moving" "$2" >"$el/$1/correspondences.dat"
        "$bin/vorlithscore" -f "$data" -C "$case_number" -F "$fixed" -O "$el/$1/correspondences.dat" "${T[@]}" \
            >"$el/$1/vorlithscore.txt" 2>&1
        check_score=$(tre_of_file "$el/$1/vorlithscore.txt")
    }
    physical_check zero "0 0 0"
    zero_tre=$check_tre zero_score=$check_score
    # The spline of the grid's correspondences reproduces the map to about
    # 1e-5 voxels, so a landmark's rounding may flip: agree to 0.01 mm.
    agree() { perl -e 'my @a = split(" ", $ARGV[0]); my @b = split(" ", $ARGV[1]);
        exit((@a == 3 && @b == 3 && !grep { abs($a[$_] - $b[$_]) > 0.01 } 0 .. 2) ? 0 : 1)' -- "$1" "$2"; }
    zero_ok=no
    agree "$zero_tre" "$zero_score" && zero_ok=yes
    physical_check shift "1 2 3"
    shift_tre=$check_tre shift_score=$check_score
    shift_ok=no
    agree "$shift_tre" "$shift_score" && shift_ok=yes
    progress "zero translation: $zero_tre (vorlithscore $zero_score) match=$zero_ok"
    progress "translation (1,2,3) mm: $shift_tre (vorlithscore $shift_score) match=$shift_ok"
    if [ "$zero_ok" != yes ] || [ "$shift_ok" != yes ]; then
        echo "warning: the elastix landmark check failed; elastix's TRE is not comparable" >&2
        notes+=("WARNING: the transformix landmark checks failed (zero: $zero_ok, translation: $shift_ok).")
    fi

    program_rows elastix elastix
    program_rows "transformix -in moving -def all" transformix_all transformix
    program_rows "transformix (landmarks)" transformix_points transformix
    row "TRE after elastix" "" "" "" "$(tre_text "$elastix_tre")"
    row "check: transformix zero translation" "" "" "" \
        "$(tre_text "$zero_tre"); agrees with vorlithscore on the same physical map: $zero_ok"
    row "check: transformix translation (1,2,3) mm" "" "" "" \
        "$(tre_text "$shift_tre"); agrees with vorlithscore on the same physical map: $shift_ok"

    v_pair=$(perl -e 'printf "%.2f", $ARGV[0] + $ARGV[1]' -- "$(wall_of vorlith)" "$(wall_of vorlithwarp)")
    e_pair=$(perl -e 'printf "%.2f", $ARGV[0] + $ARGV[1]' -- "$(wall_of elastix)" "$(wall_of transformix_all)")
    v_mem=$(perl -e 'my ($a, $b) = @ARGV; print(($a eq "-" || $b eq "-") ? "-" : ($a > $b ? $a : $b))' -- \
        "$(mem_of vorlith)" "$(mem_of vorlithwarp)")
    e_mem=$(perl -e 'my ($a, $b) = @ARGV; print(($a eq "-" || $b eq "-") ? "-" : ($a > $b ? $a : $b))' -- \
        "$(mem_of elastix)" "$(mem_of transformix_all)")
    row "ratio vorlith+vorlithwarp / elastix+transformix" "" "$(ratio "$v_pair" "$e_pair")" \
        "$(ratio "$v_mem" "$e_mem")" "wall $v_pair s / $e_pair s; peak $v_mem / $e_mem MiB"
    row "ratio vorlith / elastix" "" "$(ratio "$(wall_of vorlith)" "$(wall_of elastix)")" \
        "$(ratio "$(mem_of vorlith)" "$(mem_of elastix)")" "wall $(wall_of vorlith) s / $(wall_of elastix) s; peak $(mem_of vorlith) / $(mem_of elastix) MiB"
fi

echo "Case $case_number (seed $seed), $threads threads${cpus:+ on $cpus CPUs}; files in $out"
echo
echo "| step | printed time (s) | wall (s) | peak RSS (MiB) | result |"
echo "|---|---:|---:|---:|---|"
printf '%s\n' "${rows[@]}"
for n in "${notes[@]}"; do
    echo
    echo "Note: $n"
done
