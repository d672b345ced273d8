// The options of vorlithwarp.
#pragma once

struct WarpFiles {
    char movingPath[200];
    char correspondencePath[200];
    char warpedPath[200];
    char fieldPath[200];     // optional: the dense field as a NIfTI vector volume in mm
    char jacobianPath[200];  // optional: the Jacobian determinant of the mapping
    char fixedPath[200];     // optional: the fixed volume; outputs then lie in its physical space
    char maskPath[200];      // optional: the voxels the Jacobian's figures are taken over
    char pointsPath[200];    // optional: points of the fixed volume to carry over (needs -F and -Y)
    char movedPointsPath[200];
    char pointSpace[200];    // "ras" (default), "lps" or "voxel": how the point files are meant
};

// Parses the command line; ends the program with status 255 on usage or
// missing options.
namespace vorlithwarp {
WarpFiles parseArguments(int argc, char** argv);
}  // namespace vorlithwarp
