// The options of vorlithimport.
#pragma once
#include <string>

struct ImportOptions {
    std::string fixedPath;   // the user's fixed (inhale) scan
    std::string movingPath;  // the user's moving (exhale) scan
    std::string folder;      // where fixed.nii.gz, moving.nii.gz and mask.nii.gz go
    double voxelMm = 1.0;    // isotropic voxel size of the imported volumes
    bool prealign = true;    // stretch the moving lung box onto the fixed grid
};

namespace vorlithimport {
// Parses the command line; throws ProgramError (status -1) on usage, missing
// options or a value out of range.
ImportOptions parseArguments(int argc, char** argv);
}  // namespace vorlithimport
