// The options of vorlithprep.
#pragma once
#include <string>

struct PrepOptions {
    std::string folder;
    int caseNumber = 1;
    std::string fixedPath;
    std::string movingPath;
};

namespace vorlithprep {
// Parses the command line; throws ProgramError (status -1) on usage, missing
// options or a case number that is not one of the dataset.
PrepOptions parseArguments(int argc, char** argv);
}  // namespace vorlithprep
