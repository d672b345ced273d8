// The options of vorlithscore.
#pragma once

struct ScoreOptions {
    char folder[200] = "";
    int caseNumber = 1;
    char fixedPath[200] = "";
    char correspondencePath[200] = "";
    char errorsPath[200] = "";  // -o: per-landmark error file, none when empty
};

// Parses the command line; ends the program with status 255 on usage, missing
// options or a case number outside the dataset.
namespace vorlithscore {
ScoreOptions parseArguments(int argc, char** argv);
}  // namespace vorlithscore
