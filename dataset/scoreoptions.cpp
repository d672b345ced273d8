// Option table of vorlithscore.
#include "scoreoptions.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"

namespace {
const std::string rule(77, '=');
}  // namespace

ScoreOptions vorlithscore::parseArguments(int argc, char** argv)
{
    ScoreOptions p;
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithscore -f landmark_folder -C casenum -F fixed.nii.gz -O output.dat",
        rule,
    };
    auto name = [](char* buffer) { return [buffer](const char* v) { strcpy(buffer, v); }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume", name(p.fixedPath)},
        {'O', true, true, "correspondence file", name(p.correspondencePath)},
        {'f', true, true, "folder of the landmark files", name(p.folder)},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = atoi(v); }},
        {'o', false, true, "per-landmark error file", name(p.errorsPath)},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4);
    requireCopdCase(p.caseNumber);
    return p;
}
