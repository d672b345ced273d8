// Option table and range checks of vorlith.
#include "options.h"

#include <cmath>
#include <string>

#include "cli/cli.h"

namespace {

// The defaults in this text are typed by hand, as are those in the option table further down. A
// changed default has to be edited in both places as well as in RegistrationParameters.
const std::vector<std::string> usage = {
    "=============================================================",
    "Usage (required input arguments):",
    "./vorlith -F fixed.nii.gz -M moving.nii.gz -m fixed_mask.nii.gz -O output.dat",
    "optional parameters:",
    " -a <regularisation parameter alpha> (default 1.0)",
    " -L <maximum search radius - each level> (default 16x8)",
    " -N <cube-length of non-maximum suppression> (default 6x3)",
    " -Q <quantisation of search step size> (default 2x1)",
    " -R <size (radius) of patch for similarity> (default 3x2)",
    " -S <skipping of patch for similarity> (default 2x1)",
    " -s <sigma of Foerstner operator> (default 1.4)",
    "=============================================================",
};

// Above this a label cube (2r+1)^3 or a patch's sample count no longer fits
// a 32-bit int, and displacements of r*q voxels overflow.
const int largestLevelValue = 640;

// Values that would divide by zero, never end a loop or overflow the label
// arithmetic are refused up front. Level 1's values matter only when the
// refinement level runs.
void checkLevelPair(const int* pair, char letter, int minimum, int levels, const char* what)
{
    // Only the first levels entries are tested, so with levels at 1 the second number may hold
    // anything. The messages still print both numbers, as the user gave them.
    for (int level = 0; level < levels; level++) {
        // For example, -N 6x0 with both levels running passes at level 0, then stops at level 1
        // because 0 is below the minimum of 1.
        if (pair[level] < minimum)
            refuseOption(std::string("Invalid value ") + std::to_string(pair[0]) + "x" + std::to_string(pair[1]) +
                         " for -" + letter + " (" + what + "): each level needs at least " + std::to_string(minimum) +
                         ".");
        // At the limit itself the label cube has (2*640+1)^3 = 2,102,071,041 entries, just under
        // the 32-bit maximum of 2,147,483,647.
        if (pair[level] > largestLevelValue)
            refuseOption(std::string("Invalid value ") + std::to_string(pair[0]) + "x" + std::to_string(pair[1]) +
                         " for -" + letter + " (" + what + "): each level takes at most " +
                         std::to_string(largestLevelValue) + ".");
    }
}

}  // namespace

// Fills one parameter record in three steps: the tables tie each option to a setter,
// parseCommandLine gets them with the arguments, and the finished values are then checked
// together. The checks come last because some depend on more than one option, such as -L deciding
// whether level 1 counts.
RegistrationParameters vorlith::parseArguments(int argc, char** argv)
{
    // Options that are not given keep the values this record starts with. The setters below write
    // straight into it, so it has to outlive both tables.
    RegistrationParameters p;
    // The inner lambda refers to the string in p itself, not to this call's parameter, so it stays
    // valid after name returns.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    auto pair = [](int* values, char letter) { return [values, letter](const char* v) { parseLevelPair(v, values, letter); }; };
    // The value is narrowed to float before the range check, so the check sees the number that is
    // actually used.
    auto real = [](float* value) { return [value](const char* v) { *value = static_cast<float>(decimalOption(v)); }; };
    // A negative alpha is refused here; an infinite one below, as not finite.
    auto alpha = [&p](const char* v) {
        double a = decimalOption(v);
        // Infinity and NaN skip the lower bound and are stored as they are, for the finiteness
        // test at the end to refuse.
        p.alpha = static_cast<float>(std::isfinite(a) ? decimalOption(v, 0.0) : a);
        // Records that -a was used, since an explicit 1.0 could not be told from the default by
        // its value.
        p.alphaGiven = true;
    };
    // The ranges in these rows are only help text. The limits are enforced by the checks after
    // parsing, so the two must be changed together.
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume", name(p.fixedPath), "NIfTI", "", ""},
        {'M', true, true, "moving volume", name(p.movingPath), "NIfTI", "", "on the fixed volume's grid"},
        {'m', true, true, "mask of the fixed volume", name(p.maskPath), "NIfTI", "",
         "keypoints where it is 0.5 or more; with --accurate, labels 1, 2, ... (lobes, at most 64) each keep "
         "their own matches"},
        {'O', true, true, "output correspondence file", name(p.outputPath), "6 floats per keypoint", "", ""},
        {'a', false, false, "regularisation parameter alpha", alpha, "", "1.0", "0 or more"},
        {'L', false, false, "maximum search radius", pair(p.searchRadius, 'L'), "quantisation steps, AxB per level", "16x8",
         "0 to 640; a second number 0 turns the refinement level off"},
        {'N', false, false, "cube-length of non-maximum suppression", pair(p.nonMax, 'N'), "voxels, AxB", "6x3",
         "1 to 640"},
        {'Q', false, false, "quantisation of search step size", pair(p.quant, 'Q'), "voxels, AxB", "2x1", "1 to 640"},
        {'R', false, false, "radius of patch for similarity", pair(p.patchRadius, 'R'), "voxels, AxB", "3x2", "0 to 640"},
        {'S', false, false, "skipping of patch for similarity", pair(p.skip, 'S'), "voxels, AxB", "2x1", "1 to 640"},
        {'s', false, false, "sigma of Foerstner operator", real(&p.sigma), "voxels", "1.4", "above 0, at most 1000"},
    };
    // The setter only raises the flag; the alpha that goes with it is chosen after parsing.
    const std::vector<CliFlag> flags = {
        {"accurate",
         "more accurate correspondences for scans with sliding and noise: only keypoints on structure (Foerstner "
         "response at least a tenth of the 95th percentile's), the refinement's prior field with the signs of its "
         "own matching, only the keypoints whose forward and backward matches agree, alpha 0.3 unless -a is "
         "given, and on each level every match aligned on the scans' intensities, both smoothed by a Gaussian of "
         "half a voxel, to sub-voxel accuracy (a patch of 11 x 11 x 15 voxels inside the mask; one cut by the "
         "mask's border moved to its keypoint by the motion's change across it), with more matches on structure "
         "between the keypoints, and "
         "the matches their patches pin down loosely drawn towards their neighbours; the refinement level starts "
         "from the spline through level 0's matches relaxed by 2 voxels, each sample where it was evaluated; with "
         "a mask of several labels (lobes) the message passing runs over a tree per label, the patches and the "
         "splines between the matches keep to each label, fainter structure fills in next to another label, the "
         "matches next to the mask's outside are drawn less along k, and the field between the levels slides "
         "along their "
         "borders as vorlithwarp --accurate's does; pair it with "
         "vorlithwarp --accurate (and the same mask as its -m)",
         [&p] { p.accurate = true; }}};
    parseCommandLine(argc, argv, 4, usage, options, 4,
                     {"vorlith", "./vorlith -F fixed.nii.gz -M moving.nii.gz -m fixed_mask.nii.gz -O output.dat [options]",
                      "./vorlith -F fixed.nii.gz -M moving.nii.gz -m fixed_mask.nii.gz -O output.dat -a 1.5 -L 12x6"},
                     flags);

    // Both radii are checked whatever follows, because the second one decides the level count. A
    // negative second radius is therefore refused here instead of switching level 1 on.
    checkLevelPair(p.searchRadius, 'L', 0, 2, "maximum search radius");
    // With -L 16x0 this gives 1, and a level 1 value of 0 in -N, -Q or -S is then accepted.
    int levels = p.searchRadius[1] != 0 ? 2 : 1;
    checkLevelPair(p.nonMax, 'N', 1, levels, "cube-length of non-maximum suppression");
    // Together with the radius limit this keeps r*q at 640*640 = 409,600 voxels or less.
    checkLevelPair(p.quant, 'Q', 1, levels, "quantisation of search step size");
    checkLevelPair(p.patchRadius, 'R', 0, levels, "radius of patch for similarity");
    checkLevelPair(p.skip, 'S', 1, levels, "skipping of patch for similarity");
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    // The default 1.4 gives 2*ceil(2.1)+1 = 7 taps, and the upper limit of 1000 gives 3001.
    if (!(p.sigma > 0.0f))
        refuseOption("Invalid value " + std::to_string(p.sigma) +
                     " for -s (sigma of Foerstner operator): it must be above 0.");
    // The smoothing kernel has 2*ceil(1.5 sigma)+1 taps.
    if (!(p.sigma <= 1000.0f))
        refuseOption("Invalid value " + std::to_string(p.sigma) +
                     " for -s (sigma of Foerstner operator): it must be at most 1000.");
    // Done after parsing so that the order of --accurate and -a on the command line makes no
    // difference: a given alpha wins either way.
    if (p.accurate && !p.alphaGiven)
        p.alpha = accurateAlpha;
    // Testing the stored float also covers a number that was finite as a double but became
    // infinite when narrowed.
    if (!std::isfinite(p.alpha))
        refuseOption("Invalid value " + std::to_string(p.alpha) +
                     " for -a (regularisation parameter alpha): it must be a finite number.");
    return p;
}
