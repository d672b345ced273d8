// vorlithsynth: writes a synthetic case of the lung CT landmark dataset (raw
// scans and landmark files), or a small prepared pair with its ground truth.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/cli.h"
#include "dataset/geometry.h"
#include "synthcase.h"
#include "runtime/parallel.h"
#include "runtime/timer.h"

namespace {

struct SynthOptions {
    std::string folder;
    std::string prefix;
    int caseNumber = 0;
    unsigned long long seed = 1;
    double voxelSize = 2.0;
    double scale = 1.0;
};

double positiveNumber(const char* value, char letter)
{
    char* end = nullptr;
    double v = strtod(value, &end);
    if (end == value || *end != '\0' || !(v > 0))
        refuseOption(std::string("The value of -") + letter + " must be a positive number, not \"" + value + "\".");
    return v;
}

SynthOptions parseArguments(int argc, char** argv)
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
        rule};
    const std::vector<CliOption> table = {
        {'f', false, true, "output folder of the raw case", [&](const char* v) { options.folder = v; }},
        {'P', false, true, "prefix of the prepared pair", [&](const char* v) { options.prefix = v; }},
        {'C', true, false, "case number", [&](const char* v) { options.caseNumber = atoi(v); }},
        {'s', false, false, "seed",
         [&](const char* v) {
             char* end = nullptr;
             options.seed = strtoull(v, &end, 10);
             if (end == v || *end != '\0')
                 refuseOption(std::string("The seed must be a whole number, not \"") + v + "\".");
         }},
        {'Z', false, false, "voxel size", [&](const char* v) { options.voxelSize = positiveNumber(v, 'Z'); }},
        {'S', false, false, "phantom scale", [&](const char* v) { options.scale = positiveNumber(v, 'S'); }},
    };
    parseCommandLine(argc, argv, 4, usage, table, 1);
    if (!copdCaseValid(options.caseNumber))
        refuseOption("Case number " + std::to_string(options.caseNumber) + " is not valid; use 1 to 10.");
    if (options.folder.empty() == options.prefix.empty())
        refuseOption("Give either -f folder (raw case) or -P prefix (prepared pair); use -h for help.");
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    SynthOptions options = parseArguments(argc, argv);
    int threads = workerCount();
    timeval start = wallClock();
    bool written = options.prefix.empty()
                       ? writeSynthCase(options.folder, options.caseNumber, options.seed, threads)
                       : writeSynthPair(options.prefix, options.caseNumber, options.seed, options.voxelSize,
                                        options.scale, threads);
    if (!written)
        return 1;
    printf("Synthetic case %d (seed %llu) written in %4.2f secs.\n", options.caseNumber, options.seed,
           secondsSince(start));
    return 0;
}
