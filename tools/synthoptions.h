// The options of vorlithsynth.
#pragma once
#include <string>

struct SynthOptions {
    std::string folder;  // raw case to write, or
    std::string prefix;  // prepared pair to write (exactly one of the two)
    int caseNumber = 0;
    unsigned long long seed = 1;
    double voxelSize = 2.0;  // mm, prepared pair only
    double scale = 1.0;      // phantom scale, prepared pair only
    bool hard = false;       // sliding, emphysema, patchy ventilation, low-dose exhale noise
};

namespace vorlithsynth {
// Parses the command line; throws ProgramError (status -1) on usage, a value
// that does not parse, a case outside the dataset, or neither or both of -f
// and -P.
SynthOptions parseArguments(int argc, char** argv);
}  // namespace vorlithsynth
