// Option table of vorlithprep.
#include "prepoptions.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"

namespace {
const std::string rule(77, '=');
}  // namespace

PrepOptions vorlithprep::parseArguments(int argc, char** argv)
{
    PrepOptions p;
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithprep -f copd_img_folder -C casenum -F fixed.nii.gz -M moving.nii.gz",
        rule,
    };
    auto name = [](char* buffer) { return [buffer](const char* v) { strcpy(buffer, v); }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume to write", name(p.fixedPath)},
        {'M', true, true, "moving volume to write", name(p.movingPath)},
        {'f', true, true, "folder of the raw scans", name(p.folder)},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = atoi(v); }},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4);
    requireCopdCase(p.caseNumber);
    return p;
}
