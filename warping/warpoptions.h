// The options of vorlithwarp.
#pragma once
#include <string>

struct WarpOptions {
    std::string movingPath;
    std::string correspondencePath;
    std::string warpedPath;
    std::string fieldPath;     // optional: the dense field as a NIfTI vector volume in mm
    std::string jacobianPath;  // optional: the Jacobian determinant of the mapping
};

namespace vorlithwarp {
// Parses the command line; throws ProgramError (status -1) on usage or
// missing options.
WarpOptions parseArguments(int argc, char** argv);
}  // namespace vorlithwarp
