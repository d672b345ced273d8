// The options of vorlithwarp.
#pragma once
#include <string>

struct WarpOptions {
    std::string movingPath;
    std::string correspondencePath;
    std::string warpedPath;
    std::string fieldPath;     // optional: the dense field as a NIfTI vector volume in mm
    std::string jacobianPath;  // optional: the Jacobian determinant of the mapping
    std::string fixedPath;        // optional: the fixed volume; outputs then lie in its physical space
    std::string maskPath;         // optional: the voxels the Jacobian's figures are taken over
    std::string pointsPath;       // optional: points of the fixed volume to carry over (needs -F and -Y)
    std::string movedPointsPath;
    std::string pointSpace;       // "ras" (default), "lps" or "voxel": how the point files are meant
    bool accurate = false;        // --accurate: the dense field of the accurate path
};

namespace vorlithwarp {
// Parses the command line; throws ProgramError (status -1) on usage or
// missing options.
WarpOptions parseArguments(int argc, char** argv);
}  // namespace vorlithwarp
