// The options of vorlitherrors.
#pragma once
#include <string>

struct ErrorsOptions {
    std::string after;   // landmark error file after registration (vorlithscore -o)
    std::string before;  // the same before registration; none when empty
    std::string output;  // PNG to write
};

namespace vorlitherrors {
// Parses the command line; throws ProgramError (status -1) on usage or
// missing options.
ErrorsOptions parseArguments(int argc, char** argv);
}  // namespace vorlitherrors
