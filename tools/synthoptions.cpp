// Option table of vorlithsynth.
#include "synthoptions.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "dataset/geometry.h"

namespace {

// Turns the command line into a SynthOptions. A table ties each option letter to a callback that
// parses the value and stores it in the options, and refuseOption ends the parse for a bad value.
// Conditions that involve the finished options, such as the range of the case number and the
// choice of exactly one output form, are checked after parseCommandLine returns. positiveNumber
// serves -Z and -S; its test is written !(v > 0) so that NaN is refused along with zero and
// negative values.
double positiveNumber(const char* value, char letter)
{
    double v = 0.0;
    if (!readDecimal(value, v) || !(v > 0))
        refuseOption(std::string("The value of -") + letter + " must be a positive number, not \"" + value + "\".");
    return v;
}

}  // namespace

SynthOptions vorlithsynth::parseArguments(int argc, char** argv)
{
    SynthOptions options;
    const std::string rule(77, '=');
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithsynth -f copd_img_folder -C casenum [-s seed]",
        "  writes the case's raw inhale/exhale scans and landmark files into the folder",
        "./vorlithsynth -P prefix -C casenum [-s seed] [-Z voxel_mm] [-S scale]",
        "  writes prefix_fixed.nii.gz, prefix_moving.nii.gz, prefix_truth.dat/.txt",
        "  on one grid over the inhale box (voxel 2 mm, phantom scale 1 by default)",
        "./vorlithsynth -U prefix -C casenum [-s seed] [-Z voxel_mm] [-S scale]",
        "  writes prefix_inhale.nii.gz and prefix_exhale.nii.gz as a user's own scans",
        "  (LPS, reversed slices, int16; in-plane voxel 0.7 mm by default) with the",
        "  truth as world mm points: prefix_inhale_points.csv, prefix_exhale_points.csv",
        rule};
    // The callbacks write into the local options by reference, so the table must not outlive this
    // call. One -Z value fills both voxelSize and userVoxelSize, because the output form may come
    // later on the line; without -Z the two keep their different defaults, 2.0 and 0.7 mm.
    const std::vector<CliOption> table = {
        {'f', false, true, "output folder of the raw case", [&](const char* v) { options.folder = v; }, "folder", "",
         "exactly one of -f, -P and -U"},
        {'P', false, true, "prefix of the prepared pair", [&](const char* v) { options.prefix = v; }, "path prefix", "",
         "exactly one of -f, -P and -U"},
        {'U', false, true, "prefix of the user scans", [&](const char* v) { options.userPrefix = v; }, "path prefix",
         "", "exactly one of -f, -P and -U"},
        {'C', true, false, "case number",
         [&](const char* v) {
             options.caseNumber = wholeOption(v, "a whole number from 1 to " + std::to_string(copdCases));
         },
         "", "", "1 to 10"},
        {'s', false, false, "seed",
         [&](const char* v) {
             char* end = nullptr;
             options.seed = strtoull(v, &end, 10);
             // strtoull leaves end at the first character it did not read: end == v means there
             // were no digits, and a character left over, as in "12x", means trailing text.
             if (end == v || *end != '\0')
                 refuseOption(std::string("The seed must be a whole number, not \"") + v + "\".");
         },
         "", "1", "a whole number"},
        {'Z', false, false, "voxel size (-U: in-plane voxel of the inhale scan, 0.7 by default)",
         [&](const char* v) { options.voxelSize = options.userVoxelSize = positiveNumber(v, 'Z'); }, "mm", "2",
         "above 0; -P and -U"},
        {'S', false, false, "phantom scale", [&](const char* v) { options.scale = positiveNumber(v, 'S'); }, "", "1",
         "above 0; -P and -U"},
        {'H', false, false, "hard mode: sliding lungs and lobes, emphysema, patchy ventilation, low-dose exhale",
         [&](const char* v) {
             std::string value(v);
             // The text itself is compared, so "01" or "true" is refused rather than read as a
             // number.
             if (value != "0" && value != "1")
                 refuseOption("The value of -H must be 0 or 1, not \"" + value + "\".");
             options.hard = value == "1";
         },
         "", "0", "0 or 1"},
    };
    parseCommandLine(argc, argv, 4, usage, table, 1,
                     {"vorlithsynth", "./vorlithsynth -f copd_img_folder -C casenum [-s seed], or -P prefix -C casenum "
                                      "[-s seed] [-Z voxel_mm] [-S scale]; -H 1 for a hard case (also writes each landmark's distance to the "
                                      "nearest sliding surface: copdN_300_sliding.csv or prefix_sliding.csv; with -P the lobes, "
                                      "prefix_lobes.nii.gz)",
                      "./vorlithsynth -P pair -C 1 -Z 4"});
    // Needs the parsed number, so it must follow parseCommandLine.
    if (!copdCaseValid(options.caseNumber))
        refuseOption("Case number " + std::to_string(options.caseNumber) + " is not valid; use 1 to 10.");
    // Counts the forms with a non-empty value: none gives 0, -f with -P gives 2, and an empty
    // argument counts as not given.
    const int forms = int(!options.folder.empty()) + int(!options.prefix.empty()) + int(!options.userPrefix.empty());
    // This message, which names all three forms, appears when -U was combined with another; the
    // next check handles the remaining cases, no form at all or -f together with -P.
    if (forms != 1 && !options.userPrefix.empty())
        refuseOption("Give one of -f folder (raw case), -P prefix (prepared pair) and -U prefix (user scans); use -h "
                     "for help.");
    if (forms != 1)
        refuseOption("Give either -f folder (raw case) or -P prefix (prepared pair); use -h for help.");
    return options;
}
