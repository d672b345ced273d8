// vorlithsynth: writes a synthetic case of the lung CT landmark dataset (raw
// scans and landmark files), a small prepared pair with its ground truth, or
// a user's own two scans with the truth as world points.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "io/output.h"
#include "runtime/parallel.h"
#include "runtime/timer.h"
#include "synthcase.h"
#include "synthoptions.h"

namespace {

int run(int argc, char** argv)
{
    SynthOptions options = vorlithsynth::parseArguments(argc, argv);
    // The first file of each form names the folder every file goes to.
    if (!options.userPrefix.empty())
        requireWritableOutput(options.userPrefix + "_inhale.nii.gz", 'U', "prefix of the user scans");
    else if (options.prefix.empty())
        requireWritableOutput(options.folder + "/copd" + std::to_string(options.caseNumber) + "_iBHCT.img", 'f',
                              "output folder of the raw case");
    else
        requireWritableOutput(options.prefix + "_fixed.nii.gz", 'P', "prefix of the prepared pair");
    int threads = workerCount();
    timeval start = wallClock();
    bool written = !options.userPrefix.empty()
                       ? writeSynthUserScans(options.userPrefix, options.caseNumber, options.seed,
                                             options.userVoxelSize, options.scale, threads)
                   : options.prefix.empty()
                       ? writeSynthCase(options.folder, options.caseNumber, options.seed, threads, options.hard)
                       : writeSynthPair(options.prefix, options.caseNumber, options.seed, options.voxelSize,
                                        options.scale, threads, options.hard);
    if (!written)
        return 1;
    printf("Synthetic case %d (seed %llu) written in %4.2f secs.\n", options.caseNumber, options.seed,
           secondsSince(start));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }
