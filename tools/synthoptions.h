// The options of vorlithsynth.
#pragma once
#include <string>

struct SynthOptions {
    std::string folder;  // raw case to write, or
    std::string prefix;  // prepared pair to write, or
    std::string userPrefix;  // a user's own two scans to write (exactly one of the three)
    int caseNumber = 0;
    unsigned long long seed = 1;
    double voxelSize = 2.0;  // mm, prepared pair only
    double scale = 1.0;      // phantom scale, prepared pair and user scans
    double userVoxelSize = 0.7;  // mm, in-plane voxel of the inhale user scan (-Z with -U)
    bool hard = false;       // sliding, emphysema, patchy ventilation, low-dose exhale noise
};

namespace vorlithsynth {
// Parses the command line; throws ProgramError (status -1) on usage, a value
// that does not parse, a case outside the dataset, or not exactly one of -f,
// -P and -U.
SynthOptions parseArguments(int argc, char** argv);
}  // namespace vorlithsynth
