// vorlithsynth: writes a synthetic case of the lung CT landmark dataset (raw
// scans and landmark files), or a small prepared pair with its ground truth.
#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "runtime/parallel.h"
#include "runtime/timer.h"
#include "synthcase.h"
#include "synthoptions.h"

namespace {

int run(int argc, char** argv)
{
    SynthOptions options = vorlithsynth::parseArguments(argc, argv);
    int threads = workerCount();
    timeval start = wallClock();
    bool written = options.prefix.empty()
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
