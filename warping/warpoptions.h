// The options of vorlithwarp.
#pragma once

struct WarpFiles {
    char movingPath[200];
    char correspondencePath[200];
    char warpedPath[200];
    char fieldPath[200];     // optional: the dense field as a NIfTI vector volume in mm
    char jacobianPath[200];  // optional: the Jacobian determinant of the mapping
};

// Parses the command line; ends the program with status 255 on usage or
// missing options.
namespace vorlithwarp {
WarpFiles parseArguments(int argc, char** argv);
}  // namespace vorlithwarp
