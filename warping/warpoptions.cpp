// Option table of vorlithwarp.
#include "warpoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"

namespace {
const std::string rule(77, '=');
}  // namespace

WarpOptions vorlithwarp::parseArguments(int argc, char** argv)
{
    WarpOptions files;
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    std::vector<CliOption> options = {
        {'M', true, true, "moving volume", name(files.movingPath), "NIfTI", "", ""},
        {'O', true, true, "correspondence file", name(files.correspondencePath), "6 floats per keypoint", "",
         "at least four correspondences"},
        {'W', true, true, "warped volume to write", name(files.warpedPath), "NIfTI", "", ""},
        {'D', false, true, "dense displacement field to write", name(files.fieldPath), "NIfTI vector volume, mm", "",
         ""},
        {'J', false, true, "Jacobian determinant volume to write", name(files.jacobianPath), "NIfTI", "", ""},
    };
    std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz", rule};
    parseCommandLine(argc, argv, 3, usage, options, 3,
                     {"vorlithwarp", "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz [-D field.nii.gz] "
                                     "[-J jacobian.nii.gz]",
                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz -J jacobian.nii.gz"});
    return files;
}
