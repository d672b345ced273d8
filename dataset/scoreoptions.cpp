// Option table of vorlithscore.
#include "scoreoptions.h"

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"

namespace {
const std::string rule(77, '=');
const std::string caseExpected = "a whole number from 1 to " + std::to_string(copdCases);

// Whether an argument names -D, as the parser reads letters: every argument
// starting with '-' is looked up by its second character.
bool fieldOptionGiven(int argc, char** argv)
{
    for (int a = 1; a < argc; a++)
        if (argv[a][0] == '-' && argv[a][1] == 'D')
            return true;
    return false;
}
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
    // -D takes the place of -O among the counted options, so that either
    // completes the command line in the same way.
    const bool field = fieldOptionGiven(argc, argv);
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume", name(p.fixedPath), "NIfTI", "", ""},
        {'O', !field, true, "correspondence file", name(p.correspondencePath), "6 floats per keypoint", "",
         "or -D in its place"},
        {'D', field, true, "displacement field", name(p.fieldPath), "NIfTI vector volume, mm, from vorlithwarp -D", "",
         "in place of -O; on the fixed volume's grid"},
        {'f', true, true, "folder of the landmark files", name(p.folder), "folder", "", ""},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = wholeOption(v, caseExpected); },
         "", "", "1 to 10"},
        {'o', false, true, "per-landmark error file", name(p.errorsPath), "CSV", "", ""},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4, {"vorlithscore", usage[2], "./vorlithscore -f copd1 -C 1 -F fixed.nii.gz -O output.dat"});
    requireCopdCase(p.caseNumber);
    if (field && !p.correspondencePath.empty())
        refuseOption("-O and -D both name the field to score; give one of them.");
    return p;
}
