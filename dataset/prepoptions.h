// The options of vorlithprep.
#pragma once

struct PrepOptions {
    char folder[200] = "";
    int caseNumber = 1;
    char fixedPath[200] = "";
    char movingPath[200] = "";
};

// Parses the command line; ends the program with status 255 on usage, missing
// options or a case number outside the dataset.
namespace vorlithprep {
PrepOptions parseArguments(int argc, char** argv);
}  // namespace vorlithprep
