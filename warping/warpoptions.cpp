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
        {'M', true, true, "moving volume", name(files.movingPath)},
        {'O', true, true, "correspondence file", name(files.correspondencePath)},
        {'W', true, true, "warped volume to write", name(files.warpedPath)},
        {'D', false, true, "dense displacement field to write", name(files.fieldPath)},
        {'J', false, true, "Jacobian determinant volume to write", name(files.jacobianPath)},
    };
    std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz", rule};
    parseCommandLine(argc, argv, 3, usage, options, 3);
    return files;
}
