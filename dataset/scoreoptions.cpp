// Option table of vorlithscore.
#include "scoreoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"

namespace {
const std::string rule(77, '=');
const std::string caseExpected = "a whole number from 1 to " + std::to_string(copdCases);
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
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume", name(p.fixedPath), "NIfTI", "", ""},
        {'O', true, true, "correspondence file", name(p.correspondencePath), "6 floats per keypoint", "", ""},
        {'f', true, true, "folder of the landmark files", name(p.folder), "folder", "", ""},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = wholeOption(v, caseExpected); },
         "", "", "1 to 10"},
        {'o', false, true, "per-landmark error file", name(p.errorsPath), "CSV", "", ""},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4, {"vorlithscore", usage[2], "./vorlithscore -f copd1 -C 1 -F fixed.nii.gz -O output.dat"});
    requireCopdCase(p.caseNumber);
    return p;
}
