// The options of vorlithscore.
#pragma once
#include <string>

struct ScoreOptions {
    std::string folder;
    int caseNumber = 1;
    std::string fixedPath;
    std::string correspondencePath;
    std::string fieldPath;   // -D: a field vorlithwarp -D wrote, in place of -O; none when empty
    std::string errorsPath;  // -o: per-landmark error file, none when empty
};

namespace vorlithscore {
// Parses the command line; throws ProgramError (status -1) on usage, missing
// options, a case number that is not one of the dataset, or both -O and -D.
ScoreOptions parseArguments(int argc, char** argv);
}  // namespace vorlithscore
