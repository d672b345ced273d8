// The options of vorlithmask.
#pragma once
#include <string>

struct MaskOptions {
    std::string input;   // prepared fixed volume, HU
    std::string output;  // lung mask to write
};

namespace vorlithmask {
// Parses the command line; throws ProgramError (status -1) on usage or
// missing options.
MaskOptions parseArguments(int argc, char** argv);
}  // namespace vorlithmask
