// Option table of vorlithwarp.
#include "warpoptions.h"

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {
const std::string rule(77, '=');
}  // namespace

WarpFiles vorlithwarp::parseArguments(int argc, char** argv)
{
    WarpFiles files;
    memset(&files, 0, sizeof(files));
    auto name = [](char* buffer) { return [buffer](const char* v) { strcpy(buffer, v); }; };
    std::vector<CliOption> options = {
        {'M', true, true, "moving volume", name(files.movingPath)},
        {'O', true, true, "correspondence file", name(files.correspondencePath)},
        {'W', true, true, "warped volume to write", name(files.warpedPath)},
        {'D', false, true, "dense displacement field to write", name(files.fieldPath)},
        {'J', false, true, "Jacobian determinant volume to write", name(files.jacobianPath)},
        {'F', false, true, "fixed volume: outputs on its grid in physical space", name(files.fixedPath)},
        {'m', false, true, "mask of the voxels the Jacobian figures cover", name(files.maskPath)},
        {'X', false, true, "points of the fixed volume to carry over (x,y,z rows)", name(files.pointsPath)},
        {'Y', false, true, "moved points to write", name(files.movedPointsPath)},
        {'x', false, true, "space of the point rows: ras (default), lps or voxel", name(files.pointSpace)},
    };
    std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz", rule};
    parseCommandLine(argc, argv, 3, usage, options, 3);
    return files;
}
